#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ir.hpp"
#include "types.hpp"

namespace engine_rhi::wgsl {

struct SpirvEntry {
    std::string name;
    ir::Stage stage = ir::Stage::None;
};

// Writes a SPIR-V 1.0 module for Vulkan holding every entry point of `m`.
std::vector<std::uint32_t> write_spirv(const ir::Module& m, TypeTable& types, std::vector<SpirvEntry>& entries);

}  // namespace engine_rhi::wgsl
