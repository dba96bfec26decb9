/*
 * Maps runtime symbol names to their numbers, and writes and reads the code image's wire form.
 * That form is a quick flag and frame bound, then the sections, the relocations and the
 * per-function locations, each list after its count. decode_image rebuilds the image field by
 * field. It refuses unknown kinds, too many or too large sections, a short image and trailing
 * bytes.
 */
#include "code_image.hpp"

#include <cstring>

#include "wire.hpp"

namespace engine_plugins::wasm::jit::detail {

// Searches in number order, helpers before library names, so memcpy gets number kHelperCount; a
// name in neither list gives none.
std::optional<std::uint32_t> runtime_symbol(const std::string& name) {
    for (std::size_t i = 0; i < kRuntimeSymbolCount; ++i) {
        if (name == runtime_symbol_name(i)) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

namespace {

void encode_locations(WireWriter& w, const std::vector<std::optional<CodeImage::Location>>& list) {
    // Each entry is a presence byte, followed by the section and offset only when present.
    w.u64(list.size());
    for (const auto& l : list) {
        w.u8(l ? 1 : 0);
        if (l) {
            w.u32(l->section);
            w.u64(l->offset);
        }
    }
}

bool decode_locations(WireReader& r, std::vector<std::optional<CodeImage::Location>>& list) {
    // count(1) bounds the count by the bytes that remain, since every entry takes at least its
    // presence byte, so reserve cannot be sized by an inflated count.
    const std::uint64_t n = r.count(1);
    list.clear();
    list.reserve(n);
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
        // Any nonzero byte reads as present.
        if (r.u8() == 0) {
            list.emplace_back();
            continue;
        }
        CodeImage::Location l;
        l.section = r.u32();
        l.offset = r.u64();
        list.emplace_back(l);
    }
    return r.ok();
}

}  // namespace

void encode_image(const CodeImage& image, std::vector<std::uint8_t>& out) {
    WireWriter w(out);
    w.u8(image.quick ? 1 : 0);
    w.u64(image.frame_bytes);
    w.u64(image.sections.size());
    for (const auto& s : image.sections) {
        w.u8(static_cast<std::uint8_t>(s.kind));
        w.u32(s.align);
        w.blob(s.bytes.data(), s.bytes.size());
    }
    w.u64(image.relocs.size());
    for (const auto& r : image.relocs) {
        w.u32(r.section);
        w.u64(r.offset);
        w.u8(static_cast<std::uint8_t>(r.kind));
        w.u8(r.to_symbol ? 1 : 0);
        w.u32(r.target);
        w.i64(r.addend);
    }
    encode_locations(w, image.functions);
}

std::optional<std::string> decode_image(const std::uint8_t* data, std::size_t size, CodeImage* out) {
    *out = CodeImage();
    WireReader r(data, size);
    out->quick = r.u8() != 0;
    out->frame_bytes = r.u64();
    // Bounded by what remains, at 13 bytes a section, before it is compared with
    // kMaxImageSections.
    const std::uint64_t nsections = r.count(13);
    if (nsections > kMaxImageSections) return std::string("too many sections");
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < nsections && r.ok(); ++i) {
        CodeImage::Section s;
        const std::uint8_t kind = r.u8();
        if (kind > static_cast<std::uint8_t>(CodeImage::SectionKind::ReadOnly)) return std::string("a section of no known kind");
        s.kind = static_cast<CodeImage::SectionKind>(kind);
        s.align = r.u32();
        s.bytes = r.blob();
        // Summed as each section is read, so the image is refused as soon as its sections together
        // pass kMaxImageBytes.
        total += s.bytes.size();
        if (total > kMaxImageBytes) return std::string("sections larger than the limit");
        out->sections.push_back(std::move(s));
    }
    // A relocation is written as 4+8+1+1+4+8 = 26 bytes, the per-entry bound used here.
    const std::uint64_t nrelocs = r.count(26);
    out->relocs.reserve(nrelocs);
    for (std::uint64_t i = 0; i < nrelocs && r.ok(); ++i) {
        CodeImage::Reloc rel;
        rel.section = r.u32();
        rel.offset = r.u64();
        const std::uint8_t kind = r.u8();
        if (kind > static_cast<std::uint8_t>(CodeImage::RelocKind::GotRel32)) {
            return std::string("a relocation of no known kind");
        }
        rel.kind = static_cast<CodeImage::RelocKind>(kind);
        rel.to_symbol = r.u8() != 0;
        rel.target = r.u32();
        rel.addend = r.i64();
        out->relocs.push_back(rel);
    }
    if (!decode_locations(r, out->functions)) {
        return std::string("the image ends early");
    }
    // A short read only ends the section and relocation loops early, so it is caught here.
    if (!r.ok()) return std::string("the image ends early");
    if (!r.at_end()) return std::string("bytes after the image");
    return std::nullopt;
}

}  // namespace engine_plugins::wasm::jit::detail
