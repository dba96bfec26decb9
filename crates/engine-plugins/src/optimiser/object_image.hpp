#pragma once

// An ELF object LLVM made, turned into the parts of a code image: its code
// and read-only data, its relocations against its own sections or the
// runtime's symbols, and where its functions' table entries ("t<index>")
// start. Anything else an object may hold (writable data,
// unknown relocation kinds, symbols the runtime does not list) fails the
// compile: the runtime would refuse it anyway.

#include <cstdint>

#include <llvm/Support/MemoryBuffer.h>

#include "../jit/code_image.hpp"

namespace engine_plugins::wasm::jit::detail {

// Appends `object` to `image`, whose function list covers every function
// index. Throws std::runtime_error on what an image cannot hold.
void add_object(const llvm::MemoryBuffer& object, CodeImage& image);

}  // namespace engine_plugins::wasm::jit::detail
