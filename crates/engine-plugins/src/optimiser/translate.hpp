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

// What the translation of any part needs to know of the whole module,
// worked out once for all the parts of a compile: walking every body for
// each part would make a module's compile grow with its size squared.
struct ModuleFacts {
    std::vector<std::uint64_t> type_ids;  // canonical_type_ids
    std::uint64_t frame_bound = 0;        // frame_values_bound
};
ModuleFacts module_facts(const wabt::Module& module);

// Inside a part, every function takes (context, fuel, depth, values below
// its frame, parameters...) and returns (fuel, depth, context, results...).
//
// Defines in `M` the functions `defined` names and every import (as "f<i>",
// calling each other directly) with the entry "t<i>" of each in the run's
// table (a TableFn, context.hpp); the other functions are called through
// that table. Throws Unsupported for what the compiler does not handle,
// Cancelled when `control` asks for it. `facts` are the module's.
void translate_part(const wabt::Module& module, const ModuleFacts& facts, bool metered, llvm::LLVMContext& C,
                    llvm::Module& M, const std::vector<bool>& defined, const CompileControl* control);

}  // namespace engine_plugins::wasm::jit::detail
