#pragma once

// The optimising tiers: a module's code made by LLVM.

#include <cstdint>
#include <vector>

#include "../jit/compile_control.hpp"
#include "../jit/code_image.hpp"
#include "engine_plugins/wasm_jit.hpp"

namespace wabt {
struct Module;
}

namespace engine_plugins::wasm::jit::detail {

// The code image of `module` on an LLVM tier (Quick, Optimised, or
// BySize: optimised for modules of a few hundred operators, quick above),
// with C entries for `entries`. Throws Unsupported when the module is beyond
// what the compiler takes (and, for Tier::Optimised, beyond what the
// optimiser takes), Cancelled when `control` asks for it; other failures as
// std::runtime_error.
CodeImage compile_image(const wabt::Module& module, bool metered, const std::vector<std::uint32_t>& entries, Tier tier,
                        const CompileControl* control = nullptr);

}  // namespace engine_plugins::wasm::jit::detail
