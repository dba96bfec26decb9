#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_rhi/handle.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

struct ShaderModuleDescriptor {
    std::string label{};
    // WGSL source text.
    std::string code{};
    // Alternative to `code`: SPIR-V words used as they are (no checks beyond
    // the driver's; on GL translated to GLSL ES like compiled WGSL). Used
    // when not empty.
    std::vector<std::uint32_t> spirv{};
};

struct ShaderEntryPoint {
    std::string name{};
    ShaderStages stage = ShaderStages::None;
};

class ShaderModule : public Handle<detail::ShaderModuleImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
    // Entry points found in the module (empty when invalid).
    std::vector<ShaderEntryPoint> entry_points() const;
};

}  // namespace engine_rhi
