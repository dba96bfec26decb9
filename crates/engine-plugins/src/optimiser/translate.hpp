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

// Every function takes (context, fuel, depth, values below its frame,
// parameters...) and returns (fuel, depth, context, results...).
//
// Defines in `M` the functions whose `owner` is `part` (all when `owner` is
// empty), with the table "qv_funcs<part>" of their addresses and
// "qv_entries<part>" of the C entries of those among `entries`; declares the
// others, which another part defines, and the runtime's helpers. Throws
// Unsupported for what the compiler does not handle, Cancelled when
// `control` asks for it.
void translate_part(const wabt::Module& module, bool metered, llvm::LLVMContext& C, llvm::Module& M,
                    const std::vector<unsigned>& owner, unsigned part, const std::vector<std::uint32_t>& entries,
                    const CompileControl* control);

}  // namespace engine_plugins::wasm::jit::detail
