#pragma once

// The optimising tiers: a module's code made by LLVM.

#include <cstdint>
#include <memory>
#include <vector>

#include "../jit/compile_control.hpp"
#include "../jit/compiled_code.hpp"

namespace wabt {
struct Module;
}

namespace engine_plugins::wasm::jit::detail {

// Lowers the calling thread's scheduling priority, for threads that compile
// in the background while frames go on.
void lower_priority_of_this_thread();

// Throws Unsupported when the module is beyond what the compiler takes
// (and, for Tier::Optimised, beyond what the optimiser takes),
// Cancelled when `control` asks for it; other failures as std::runtime_error.
std::unique_ptr<CompiledCode> compile_module(const wabt::Module& module, bool metered,
                                             const std::vector<std::uint32_t>& entries, Tier tier,
                                             const CompileControl* control = nullptr);

}  // namespace engine_plugins::wasm::jit::detail
