/*
 * Turns a code image into callable functions inside one anonymous mapping. load_image first gives
 * every section an offset and reserves a block of jump stubs, one per runtime symbol, whose
 * targets come from runtime_symbol_address. It then checks every relocation and function start
 * against that layout before it allocates anything. Only after that does it copy the bytes, write
 * the stubs, patch the relocations and switch the memory from writable to executable or read-only.
 * The resulting LoadedCode owns the mapping, unmaps it when destroyed, and looks functions up by
 * index.
 */
#include "code_loader.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../jit/limits.hpp"
#include "../jit/runtime_helpers.hpp"
#include "engine_plugins/fuel_costs.hpp"

namespace engine_plugins::wasm::jit::detail {

namespace {

// Both the executable part and the read-only part start on a multiple of this, so mprotect can
// give them different protections.
constexpr std::uint64_t kPage = 4096;
// One stub slot: six bytes of indirect jump, then the 8-byte target address at offset 6, padded
// from 14 to 16 bytes.
constexpr std::uint64_t kStubBytes = 16;
// How far a relocation's target may lie outside the image: instructions
// address their operand from their own end, so the addend of a reference
// to the first byte of a section is a few bytes below it.
constexpr std::int64_t kSlack = 64;

// `a` must be a power of two: align_up(5000, 4096) is 8192, and align_up(8192, 4096) stays 8192.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) & ~(a - 1); }

template <class F>
void* address_of(F* f) {
    return reinterpret_cast<void*>(f);
}

class LoadedCode final : public CompiledCode {
public:
    ~LoadedCode() override {
        if (mapping) munmap(mapping, mapping_size);
    }
    // Indexes past the module's functions give nullptr, and so do functions the image did not
    // hold, whose entries stay null.
    void* function(std::uint32_t index) const override { return index < funcs.size() ? funcs[index] : nullptr; }
    Tier tier() const override { return quick ? Tier::Quick : Tier::Optimised; }
    std::uint64_t frame_bytes() const override { return frame; }

    void* mapping = nullptr;
    std::size_t mapping_size = 0;
    std::vector<void*> funcs;
    std::uint64_t frame = 0;
    bool quick = false;
};

}  // namespace

// Entry i of this table is the target of runtime symbol i, so its order must match the symbol
// numbering: first the helpers in macro order, then the memory functions, then the rounding,
// min/max and square-root functions. The casts pick the float or double overload.
void* runtime_symbol_address(std::size_t i) {
    static void* const kAddresses[kRuntimeSymbolCount] = {
#define QV_HELPER_ADDRESS(e, f) address_of(&f),
        QV_JIT_RUNTIME_HELPERS(QV_HELPER_ADDRESS)
#undef QV_HELPER_ADDRESS
        address_of(&::memcpy),
        address_of(&::memmove),
        address_of(&::memset),
        address_of(static_cast<double (*)(double)>(&::floor)),
        address_of(static_cast<float (*)(float)>(&::floorf)),
        address_of(static_cast<double (*)(double)>(&::ceil)),
        address_of(static_cast<float (*)(float)>(&::ceilf)),
        address_of(static_cast<double (*)(double)>(&::trunc)),
        address_of(static_cast<float (*)(float)>(&::truncf)),
        address_of(static_cast<double (*)(double)>(&::nearbyint)),
        address_of(static_cast<float (*)(float)>(&::nearbyintf)),
        address_of(static_cast<double (*)(double)>(&::rint)),
        address_of(static_cast<float (*)(float)>(&::rintf)),
        address_of(static_cast<double (*)(double, double)>(&::fmin)),
        address_of(static_cast<float (*)(float, float)>(&::fminf)),
        address_of(static_cast<double (*)(double, double)>(&::fmax)),
        address_of(static_cast<float (*)(float, float)>(&::fmaxf)),
        address_of(static_cast<double (*)(double)>(&::sqrt)),
        address_of(static_cast<float (*)(float)>(&::sqrtf)),
    };
    return i < kRuntimeSymbolCount ? kAddresses[i] : nullptr;
}

// On success *out is set and nullopt is returned. On any refusal *out is left as it was, and
// whatever was mapped is unmapped when `code` goes out of scope.
std::optional<std::string> load_image(const CodeImage& image, std::size_t nfuncs,
                                      const std::vector<std::uint32_t>& required, std::unique_ptr<CompiledCode>* out) {
    using Kind = CodeImage::SectionKind;
    const std::size_t n = image.sections.size();
    if (n > kMaxImageSections) return std::string("too many sections");
    // One entry per module function is required, and an entry may be empty when the image does not
    // hold that function.
    if (image.functions.size() != nfuncs) {
        return std::string("its functions do not match the module's");
    }
    // The stack compiled code runs on is sized by this.
    if (image.frame_bytes == 0 || image.frame_bytes > kMaxJitStack / (MAX_CALL_DEPTH + 1)) {
        return "its frames of " + std::to_string(image.frame_bytes) + " bytes are beyond the compiled stack";
    }

    // Where each section goes: code first, then the stubs, then read-only data.
    std::vector<std::uint64_t> at(n, 0);
    std::uint64_t end = 0;
    for (const Kind kind : {Kind::Code, Kind::ReadOnly}) {
        if (kind == Kind::ReadOnly) end = align_up(end, kPage);
        for (std::size_t i = 0; i < n; ++i) {
            const CodeImage::Section& s = image.sections[i];
            if (s.kind != kind) continue;
            // The alignment must be a nonzero power of two no larger than kMaxSectionAlign. For
            // 12, the test 12 & 11 gives 8 and the section is refused.
            if (s.align == 0 || s.align > kMaxSectionAlign || (s.align & (s.align - 1))) {
                return "section " + std::to_string(i) + " has an alignment of " + std::to_string(s.align);
            }
            end = align_up(end, s.align);
            at[i] = end;
            end += s.bytes.size();
            // The size is checked after every section, so the running offset never grows far past
            // the limit before it is caught.
            if (end > kMaxImageBytes) return std::string("its sections are larger than the limit");
        }
        if (kind == Kind::Code) {
            end = align_up(end, kStubBytes);
            // The stubs' place, filled below.
            at.push_back(end);
            end += kStubBytes * kRuntimeSymbolCount;
        }
    }
    const std::uint64_t stubs = at.back();
    at.pop_back();
    // For example, with code ending at 0x1234, the stubs start at 0x1240 and end 16 bytes per
    // symbol later. That end is rounded up to a page to give exec_end.
    const std::uint64_t exec_end = align_up(stubs + kStubBytes * kRuntimeSymbolCount, kPage);
    // Without read-only sections, `end` is the stubs' end, and exec_end alone sets the size.
    const std::uint64_t size = std::max(align_up(end, kPage), exec_end);

    // Every check that needs no memory first.
    auto section_of = [&](std::uint32_t i) -> const CodeImage::Section* { return i < n ? &image.sections[i] : nullptr; };
    for (std::size_t k = 0; k < image.relocs.size(); ++k) {
        const CodeImage::Reloc& r = image.relocs[k];
        const std::string which = "relocation " + std::to_string(k);
        const CodeImage::Section* place = section_of(r.section);
        const std::uint64_t width = r.kind == CodeImage::RelocKind::Abs64 ? 8 : 4;
        // Comparing the offset first keeps the subtraction from wrapping: an offset equal to the
        // size passes that test, and the width test then refuses it.
        if (!place || r.offset > place->bytes.size() || place->bytes.size() - r.offset < width) {
            return which + " is outside its section";
        }
        if (r.to_symbol) {
            if (r.target >= kRuntimeSymbolCount) return which + " names no symbol of the runtime";
            // An absolute symbol reference stores the exact address, so it takes no addend.
            // Relative ones are measured from the instruction's end and carry a small addend
            // within kSlack.
            const bool exact = r.kind == CodeImage::RelocKind::Abs64;
            if (exact ? r.addend != 0 : (r.addend < -kSlack || r.addend > kSlack)) {
                return which + " points beside its symbol";
            }
            continue;
        }
        // Slots exist only in the stubs, so a slot read must name a runtime symbol.
        if (r.kind == CodeImage::RelocKind::GotRel32) return which + " reads the code through a slot";
        if (!section_of(r.target)) return which + " names no section of the image";
        // The addend may move the target anywhere from kSlack below the mapping to kSlack past its
        // end. A section at 0x1000 in an image ending at 0x3000 accepts addends from -0x1040 to
        // 0x2040.
        const std::int64_t lo = -static_cast<std::int64_t>(at[r.target]) - kSlack;
        const std::int64_t hi = static_cast<std::int64_t>(end - at[r.target]) + kSlack;
        if (r.addend < lo || r.addend > hi) return which + " points outside the image";
    }
    for (std::size_t f = 0; f < nfuncs; ++f) {
        const auto& l = image.functions[f];
        if (!l) continue;
        const CodeImage::Section* s = section_of(l->section);
        if (!s || s->kind != Kind::Code || l->offset >= s->bytes.size()) {
            return "function " + std::to_string(f) + " starts outside the code";
        }
    }
    for (std::uint32_t f : required) {
        if (f >= nfuncs || !image.functions[f]) return "function " + std::to_string(f) + " is missing";
    }

    auto code = std::make_unique<LoadedCode>();
    // The mapping is writable while bytes are copied and patched, and nothing in it is executable
    // until the mprotect below.
    code->mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code->mapping == MAP_FAILED) {
        code->mapping = nullptr;
        return std::string("no memory for its code");
    }
    code->mapping_size = size;
    auto* base = static_cast<std::uint8_t*>(code->mapping);
    std::memset(base, 0xCC, exec_end);  // int3 between functions
    for (std::size_t i = 0; i < n; ++i) {
        if (!image.sections[i].bytes.empty()) {
            std::memcpy(base + at[i], image.sections[i].bytes.data(), image.sections[i].bytes.size());
        }
    }
    for (std::size_t s = 0; s < kRuntimeSymbolCount; ++s) {
        std::uint8_t* stub = base + stubs + kStubBytes * s;
        static const std::uint8_t kJumpThroughNext[6] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0]
        std::memcpy(stub, kJumpThroughNext, sizeof kJumpThroughNext);
        void* target = runtime_symbol_address(s);
        std::memcpy(stub + 6, &target, sizeof target);
    }
    for (std::size_t k = 0; k < image.relocs.size(); ++k) {
        const CodeImage::Reloc& r = image.relocs[k];
        // Section offsets and widths were checked above, so this place and the bytes written there
        // lie inside the mapping.
        std::uint8_t* place = base + at[r.section] + r.offset;
        std::uintptr_t target = 0;
        if (!r.to_symbol) {
            target = reinterpret_cast<std::uintptr_t>(base + at[r.target]);
        } else if (r.kind == CodeImage::RelocKind::Abs64) {
            target = reinterpret_cast<std::uintptr_t>(runtime_symbol_address(r.target));
        } else {
            // A call or jump goes to the stub; a read through a slot reads the stub's address.
            target = reinterpret_cast<std::uintptr_t>(base + stubs + kStubBytes * r.target +
                                                      (r.kind == CodeImage::RelocKind::GotRel32 ? 6 : 0));
        }
        // A negative addend wraps through unsigned arithmetic and still yields target plus addend.
        const std::uintptr_t value = target + static_cast<std::uintptr_t>(r.addend);
        if (r.kind == CodeImage::RelocKind::Abs64) {
            std::memcpy(place, &value, 8);
            continue;
        }
        // The distance is taken from the start of the 4-byte field. The addend already accounts
        // for the instruction ending past the field.
        const std::int64_t distance = static_cast<std::int64_t>(value - reinterpret_cast<std::uintptr_t>(place));
        // Returning here unmaps everything, because `code` has not yet been handed to *out.
        if (distance < INT32_MIN || distance > INT32_MAX) return "relocation " + std::to_string(k) + " is out of reach";
        const std::int32_t d32 = static_cast<std::int32_t>(distance);
        std::memcpy(place, &d32, 4);
    }
    // The second call is made only when there are read-only sections beyond exec_end.
    if (mprotect(base, exec_end, PROT_READ | PROT_EXEC) != 0 ||
        (size > exec_end && mprotect(base + exec_end, size - exec_end, PROT_READ) != 0)) {
        return std::string("its code could not be made executable");
    }

    // Function addresses are filled in only after the memory is executable, so a refused image
    // never exposes any of them.
    code->funcs.assign(nfuncs, nullptr);
    for (std::size_t f = 0; f < nfuncs; ++f) {
        if (const auto& l = image.functions[f]) code->funcs[f] = base + at[l->section] + l->offset;
    }
    code->frame = image.frame_bytes;
    code->quick = image.quick;
    *out = std::move(code);
    return std::nullopt;
}

}  // namespace engine_plugins::wasm::jit::detail
