#pragma once

// WebAssembly to LLVM IR, one function at a time, from wabt's module tree.

#include <cstdint>
#include <vector>

#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>

#include "../jit/compile_control.hpp"

namespace wabt {
struct Module;
}

namespace engine_plugins::wasm::jit::detail {

// Inside a part, every function takes (context, fuel, depth, values below
// its frame, parameters...) and returns (fuel, depth, context, results...).
//
// Defines in `M` the functions `defined` names and every import (as "f<i>",
// calling each other directly) with the entry "t<i>" of each in the run's
// table (a TableFn, context.hpp); the other functions are called through
// that table. Throws Unsupported for what the compiler does not handle,
// Cancelled when `control` asks for it.
void translate_part(const wabt::Module& module, bool metered, llvm::LLVMContext& C, llvm::Module& M,
                    const std::vector<bool>& defined, const CompileControl* control);

}  // namespace engine_plugins::wasm::jit::detail
