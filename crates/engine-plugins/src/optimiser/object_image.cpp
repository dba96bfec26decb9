/*
 * Turns one compiled ELF object into entries of a CodeImage, in three passes over it. The first
 * pass copies its loadable sections into image.sections and folds the stack-size section into
 * image.frame_bytes. The second records each relocation against those sections, aimed either at a
 * kept section or at a named runtime symbol. The third records where each function named "t<N>"
 * starts. Calls for several objects accumulate into one image, and the kept map ties object
 * section indices to image positions for the later passes.
 */
#include "object_image.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/LEB128.h>
#include <llvm/Support/raw_ostream.h>

namespace engine_plugins::wasm::jit::detail {

namespace {

[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error("code generation failed: " + why); }

// Unwraps an Expected, turning its error text into a runtime_error through refuse.
template <typename T>
T take(llvm::Expected<T> v) {
    if (!v) {
        std::string text;
        llvm::raw_string_ostream os(text);
        os << v.takeError();
        refuse(os.str());
    }
    return std::move(*v);
}

bool starts_with(llvm::StringRef s, const char* prefix) { return s.startswith(prefix); }

// The largest machine frame of an object, from the stack-size section the
// code generator writes beside the code: (address, ULEB128 size) per function.
std::uint64_t largest_frame(llvm::StringRef contents) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(contents.data());
    const auto* end = p + contents.size();
    std::uint64_t largest = 0;
    while (end - p > 8) {
        p += 8;
        unsigned n = 0;
        const std::uint64_t size = llvm::decodeULEB128(p, &n, end);
        if (n == 0) break;
        p += n;
        largest = std::max(largest, size);
    }
    return largest;
}

// "f12" -> 12 for prefix 'f'.
std::optional<std::uint32_t> indexed_name(llvm::StringRef name, char prefix) {
    // "t7" gives 7. "t" is too short, and "tx" fails because getAsInteger returns true on failure.
    if (name.size() < 2 || name[0] != prefix) return std::nullopt;
    std::uint32_t v = 0;
    if (name.drop_front().getAsInteger(10, v)) return std::nullopt;
    return v;
}

}  // namespace

void add_object(const llvm::MemoryBuffer& object, CodeImage& image) {
    auto file = take(llvm::object::ObjectFile::createObjectFile(object.getMemBufferRef()));
    const auto* elf = llvm::dyn_cast<llvm::object::ELF64LEObjectFile>(file.get());
    // Only 64-bit little-endian ELF is taken, and the relocation kinds below are all x86-64 ones.
    if (!elf) refuse("the object is not 64-bit little-endian ELF");

    // Sections kept, by their index in the object; the tables of addresses
    // the translation emits are left out (the symbols say the same).
    std::map<std::uint64_t, std::uint32_t> kept;
    for (const llvm::object::ELFSectionRef section : elf->sections()) {
        const llvm::StringRef name = take(section.getName());
        const std::uint64_t flags = section.getFlags();
        // Not loaded; only its largest frame counts, kept as the maximum across every object
        // added.
        if (name == ".stack_sizes") {
            image.frame_bytes = std::max(image.frame_bytes, largest_frame(take(section.getContents())));
            continue;
        }
        if (!(flags & llvm::ELF::SHF_ALLOC)) continue;
        // These sections are dropped without a copy; a relocation target inside one is refused
        // later by target_section.
        if (starts_with(name, ".eh_frame") || starts_with(name, ".data.rel.ro") || section.getSize() == 0) continue;
        // The image holds only code and read-only bytes, so writable or contentless sections end
        // the compile.
        if (flags & llvm::ELF::SHF_WRITE) refuse("the code has writable data (" + name.str() + ")");
        if (section.getType() == llvm::ELF::SHT_NOBITS) refuse("the code has a section without contents (" + name.str() + ")");
        CodeImage::Section s;
        s.kind = (flags & llvm::ELF::SHF_EXECINSTR) ? CodeImage::SectionKind::Code : CodeImage::SectionKind::ReadOnly;
        // An alignment of 0 becomes 1. It must be a power of two no larger than kMaxSectionAlign:
        // 16 passes since 16 & 15 is 0, while 24 fails.
        s.align = static_cast<std::uint32_t>(std::max<std::uint64_t>(section.getAlignment(), 1));
        if (s.align > kMaxSectionAlign || (s.align & (s.align - 1))) refuse("a section aligned beyond a page");
        const llvm::StringRef contents = take(section.getContents());
        s.bytes.assign(contents.bytes_begin(), contents.bytes_end());
        // The position counts sections from earlier objects too, so relocations and locations
        // index the whole image.
        kept[section.getIndex()] = static_cast<std::uint32_t>(image.sections.size());
        image.sections.push_back(std::move(s));
    }

    // Undefined symbols have no section and yield nullopt, which sends them to the runtime lookup.
    auto target_section = [&](const llvm::object::SymbolRef& sym) -> std::optional<std::uint32_t> {
        const llvm::object::section_iterator sec = take(sym.getSection());
        if (sec == elf->section_end()) return std::nullopt;
        const auto it = kept.find(sec->getIndex());
        if (it == kept.end()) refuse("a reference into a section left out");
        return it->second;
    };

    for (const llvm::object::SectionRef rel_section : elf->sections()) {
        const llvm::object::section_iterator relocated = take(rel_section.getRelocatedSection());
        // Only sections that relocate another section are read here.
        if (relocated == elf->section_end()) continue;
        const auto place = kept.find(relocated->getIndex());
        // Relocations of what is not loaded (the tables, stack sizes).
        if (place == kept.end()) continue;
        for (const llvm::object::ELFRelocationRef r : rel_section.relocations()) {
            CodeImage::Reloc rel;
            rel.section = place->second;
            rel.offset = r.getOffset();
            const std::int64_t addend = take(r.getAddend());
            switch (r.getType()) {
                case llvm::ELF::R_X86_64_64: rel.kind = CodeImage::RelocKind::Abs64; break;
                case llvm::ELF::R_X86_64_PC32:
                case llvm::ELF::R_X86_64_PLT32: rel.kind = CodeImage::RelocKind::Rel32; break;
                case llvm::ELF::R_X86_64_GOTPCREL:
                case llvm::ELF::R_X86_64_GOTPCRELX:
                case llvm::ELF::R_X86_64_REX_GOTPCRELX: rel.kind = CodeImage::RelocKind::GotRel32; break;
                default: refuse("a relocation of kind " + std::to_string(r.getType()));
            }
            const llvm::object::symbol_iterator sym = r.getSymbol();
            if (sym == elf->symbol_end()) refuse("a relocation without a symbol");
            // Within the object, the target is a kept section, with the symbol's offset in it
            // added to the relocation's addend.
            if (const auto section = target_section(*sym)) {
                if (rel.kind == CodeImage::RelocKind::GotRel32) refuse("a reference through the GOT to the code itself");
                rel.target = *section;
                rel.addend = static_cast<std::int64_t>(take(sym->getValue())) + addend;
            } else {
                // Outside symbols must be names runtime_symbol knows; any other name ends the
                // compile.
                const std::string name = take(sym->getName()).str();
                const auto id = runtime_symbol(name);
                if (!id) refuse("the code names an unknown symbol " + name);
                rel.to_symbol = true;
                rel.target = *id;
                rel.addend = addend;
            }
            image.relocs.push_back(rel);
        }
    }

    for (const llvm::object::SymbolRef sym : elf->symbols()) {
        if (take(sym.getType()) != llvm::object::SymbolRef::ST_Function) continue;
        const auto section = target_section(sym);
        if (!section) continue;
        const llvm::StringRef name = take(sym.getName());
        // Names beyond the image's function count are ignored, as are function symbols without a
        // section.
        if (const auto t = indexed_name(name, 't'); t && *t < image.functions.size()) {
            image.functions[*t] = CodeImage::Location{*section, take(sym.getValue())};
        }
    }
}

}  // namespace engine_plugins::wasm::jit::detail
