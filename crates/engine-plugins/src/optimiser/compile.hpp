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

// The code image of `functions` of `module` (all it defines when empty),
// with their imports, on an LLVM tier (Quick, Optimised, or BySize:
// optimised for a few hundred operators, quick above); they call the rest
// through the run's table. Throws Unsupported when the module is beyond
// what the compiler takes (and, for Tier::Optimised, a function beyond
// what the optimiser takes), Cancelled when `control` asks for it; other
// failures as std::runtime_error.
CodeImage compile_image(const wabt::Module& module, bool metered, const std::vector<std::uint32_t>& functions, Tier tier,
                        const CompileControl* control = nullptr);

}  // namespace engine_plugins::wasm::jit::detail
