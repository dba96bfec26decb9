/*
 * Supplies the memory that LLVM's RuntimeDyld places one compiled object into.
 * reserveAllocationSpace makes one anonymous read-write mapping and splits it into code, read-only
 * and read-write regions, and the allocate calls then hand out aligned pieces of those regions in
 * order. finalizeMemory makes code executable and read-only data read-only, and the destructor
 * unmaps everything.
 */
#include "code_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <llvm/Support/Memory.h>

namespace engine_plugins::wasm::jit::detail {

namespace {

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// A region for `size` bytes whose start is aligned to `align`, with a page
// to spare: the linker's sizes already count the padding between sections.
std::size_t region_size(std::uintptr_t size, std::uint32_t align) {
    // For 100 bytes aligned to 16 with 4096-byte pages, 116 rounds up to 4096, and the spare page
    // makes 8192.
    return round_up(static_cast<std::size_t>(size) + align, page_size()) + page_size();
}

}  // namespace

CodeMemory::~CodeMemory() {
    if (mapping_) munmap(mapping_, mapping_size_);
}

void CodeMemory::reserveAllocationSpace(uintptr_t code_size, uint32_t code_align, uintptr_t ro_size,
                                        uint32_t ro_align, uintptr_t rw_size, uint32_t rw_align) {
    // A second call keeps the first mapping, so later sections must fit the regions sized by the
    // first call.
    if (mapping_) return;  // one object per memory manager
    const std::size_t c = region_size(code_size, code_align);
    const std::size_t r = region_size(ro_size, ro_align);
    const std::size_t w = region_size(rw_size, rw_align);
    void* p = mmap(nullptr, c + r + w, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;  // the sections then fail to allocate
    mapping_ = p;
    mapping_size_ = c + r + w;
    auto* base = static_cast<std::uint8_t*>(p);
    code_ = Region{base, c, 0};
    ro_ = Region{base + c, r, 0};
    rw_ = Region{base + c + r, w, 0};
}

// This is a bump allocation in which alignment 0 means 16. With used 10, alignment 16 and size 20,
// the piece starts at 16 and used becomes 36; the result is null when the region is absent or too
// full.
std::uint8_t* CodeMemory::take(Region& r, std::uintptr_t size, unsigned alignment) {
    if (!r.base) return nullptr;
    const std::size_t align = alignment ? alignment : 16;
    const std::size_t start = round_up(r.used, align);
    if (start > r.size || r.size - start < size) return nullptr;
    r.used = start + static_cast<std::size_t>(size);
    return r.base + start;
}

uint8_t* CodeMemory::allocateCodeSection(uintptr_t size, unsigned alignment, unsigned, llvm::StringRef) {
    return take(code_, size, alignment);
}

uint8_t* CodeMemory::allocateDataSection(uintptr_t size, unsigned alignment, unsigned, llvm::StringRef,
                                         bool read_only) {
    return take(read_only ? ro_ : rw_, size, alignment);
}

bool CodeMemory::finalizeMemory(std::string* error) {
    auto protect = [&](const Region& r, int prot) {
        if (!r.base || mprotect(r.base, r.size, prot) == 0) return true;
        if (error) *error = std::string("mprotect: ") + std::strerror(errno);
        return false;
    };
    // The result is true on failure, with the mprotect error written to *error, and the read-write
    // region keeps its protection. The instruction cache is flushed over the code bytes actually
    // used.
    if (!protect(code_, PROT_READ | PROT_EXEC) || !protect(ro_, PROT_READ)) return true;
    if (code_.base) llvm::sys::Memory::InvalidateInstructionCache(code_.base, code_.used);
    return false;  // false: no error
}

}  // namespace engine_plugins::wasm::jit::detail
