#pragma once

// The baseline compiler: WebAssembly to x86-64 machine code in one pass per
// function, with no optimiser, so that a module's code is ready in a few
// milliseconds and a plugin runs compiled from its first call, "init"
// included. Every value lives in a slot of the frame; what it computes,
// charges and traps is exactly what the interpreter and the LLVM tiers do
// (the same fuel scheme, trap paths and canonical NaNs), and its code runs
// on the same store state. Every call goes through the run's table of
// functions, so that functions move to optimised code one by one between
// two calls of the instance; the code counts each function's calls and
// loop iterations for choosing which go first.

#include <cstdint>
#include <memory>
#include <vector>

#include "../jit/compile_control.hpp"
#include "../jit/compiled_code.hpp"

namespace wabt {
struct Module;
}

namespace engine_plugins::wasm::baseline {

// Whether this machine runs the baseline's code: x86-64 with SSE4.1, POPCNT,
// LZCNT and BMI1.
bool available();

// Throws jit::detail::Unsupported for what it does not handle (the same set
// as the LLVM tiers) and when not available; jit::detail::Cancelled when
// `control` asks for it.
std::unique_ptr<jit::detail::CompiledCode> compile(const wabt::Module& module, bool metered,
                                                   const jit::detail::CompileControl* control = nullptr);

}  // namespace engine_plugins::wasm::baseline
