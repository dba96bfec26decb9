#pragma once

// Places a code image from the compile process in this process's
// executable memory. The image is untrusted: its sections, alignments,
// relocations (places inside their section, targets inside the image or
// among the runtime's listed symbols, 32-bit distances in range) and
// function starts are all checked before any byte of it is made
// executable, and a single fault refuses the whole image.
//
// Layout, one mapping: the code sections, then a stub per runtime symbol
// the code calls or reads through a slot (an indirect jump and the
// symbol's address), then, from a page of their own, the read-only
// sections. Code and stubs end up read and execute, the rest read only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../jit/code_image.hpp"
#include "../jit/compiled_code.hpp"

namespace engine_plugins::wasm::jit::detail {

// The address of runtime symbol `i` (see code_image.hpp).
void* runtime_symbol_address(std::size_t i);

// The image's code for a module of `nfuncs` functions, which must hold
// every function of `required` (and may hold others), or why it is refused.
std::optional<std::string> load_image(const CodeImage& image, std::size_t nfuncs,
                                      const std::vector<std::uint32_t>& required, std::unique_ptr<CompiledCode>* out);

}  // namespace engine_plugins::wasm::jit::detail
