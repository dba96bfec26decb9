#pragma once

// Machine code as the compile process hands it to the runtime: sections of
// bytes, the places in them that name an address (another section, or one
// of the runtime's symbols by its number), and where each function starts.
// Nothing in it is an address of the process that made it, so the runtime
// can check every part before it places and links the code in its own
// executable memory.
//
// The encoding (little-endian, counts before lists) is read by
// `decode_image`, which takes the bytes as untrusted: every count is
// bounded by what remains, and a malformed image is refused with why.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime_helpers.hpp"

namespace engine_plugins::wasm::jit::detail {

// The runtime's helpers, then the few C library functions LLVM may call for
// operators of its own (rounding where the processor has no instruction for
// it, block copies): what compiled code may name outside itself.
inline constexpr const char* kLibraryNames[] = {"memcpy",  "memmove", "memset",    "floor",      "floorf",
                                                "ceil",    "ceilf",   "trunc",     "truncf",     "nearbyint",
                                                "nearbyintf", "rint", "rintf",     "fmin",       "fminf",
                                                "fmax",    "fmaxf",   "sqrt",      "sqrtf"};
inline constexpr std::size_t kLibraryCount = sizeof kLibraryNames / sizeof kLibraryNames[0];
inline constexpr std::size_t kRuntimeSymbolCount = kHelperCount + kLibraryCount;
// The name of runtime symbol `i`, or null.
inline const char* runtime_symbol_name(std::size_t i) {
    if (i < kHelperCount) return kHelperNames[i];
    if (i < kRuntimeSymbolCount) return kLibraryNames[i - kHelperCount];
    return nullptr;
}
// The number of the runtime symbol called `name`.
std::optional<std::uint32_t> runtime_symbol(const std::string& name);

struct CodeImage {
    enum class SectionKind : std::uint8_t { Code = 0, ReadOnly = 1 };
    struct Section {
        SectionKind kind = SectionKind::Code;
        std::uint32_t align = 1;  // a power of two, at most a page
        std::vector<std::uint8_t> bytes;
    };
    enum class RelocKind : std::uint8_t {
        Abs64 = 0,     // the target's address, 64 bits
        Rel32 = 1,     // the target's address less the place's, 32 bits signed
        GotRel32 = 2,  // the address of a slot holding the target's address, less the place's
    };
    struct Reloc {
        std::uint32_t section = 0;  // where the place is
        std::uint64_t offset = 0;   // the place, inside that section
        RelocKind kind = RelocKind::Rel32;
        bool to_symbol = false;     // a runtime symbol, else a section of the image
        std::uint32_t target = 0;   // that symbol's number, or that section
        std::int64_t addend = 0;    // added to the target's address
    };
    // A place in a code section.
    struct Location {
        std::uint32_t section = 0;
        std::uint64_t offset = 0;
    };

    std::vector<Section> sections;
    std::vector<Reloc> relocs;
    // Per function index (imports first): where the function's entry in the
    // run's table (a TableFn) starts, when this image holds it.
    std::vector<std::optional<Location>> functions;
    // A bound on the machine stack one frame of these functions takes.
    std::uint64_t frame_bytes = 0;
    bool quick = false;
};

// Bounds an image must keep; the decoder and the linker both hold to them.
inline constexpr std::uint64_t kMaxImageBytes = 1ull << 30;
inline constexpr std::uint32_t kMaxImageSections = 1u << 16;
inline constexpr std::uint32_t kMaxSectionAlign = 4096;

void encode_image(const CodeImage& image, std::vector<std::uint8_t>& out);
// Fills `out`; the reason on failure.
std::optional<std::string> decode_image(const std::uint8_t* data, std::size_t size, CodeImage* out);

}  // namespace engine_plugins::wasm::jit::detail
