/*
 * Hands out host memory for one command pool's driver allocations, carving them from a growing
 * list of blocks while recording and falling back to malloc otherwise. take does the carving and
 * writes a Header just before each pointer to record its size and where it came from. release
 * reads that Header to free heap memory or to lower the live count, and reallocate is built from
 * allocate, a copy and release. reset rewinds the blocks only when live_ is zero, so a block is
 * reused only after every carved allocation has been given back.
 */
#include "vulkan/command_memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace engine_rhi::vk {

// Sits just before every allocation handed out.
struct CommandMemory::Header {
    // Requested byte count, which reallocate uses to limit its copy.
    std::size_t size;
    std::uint32_t from_heap;  // 0: carved from a block
    std::uint32_t offset;     // heap: bytes from the start of the heap allocation
    // Alignment is raised to at least 16, so the Header fills exactly the 16 bytes before each
    // aligned pointer and is itself 16-byte aligned.
    static void check() { static_assert(sizeof(Header) == 16, "allocations stay aligned to 16"); }
};

namespace {

// Blocks start at 64 KiB and double each time (128 KiB, 256 KiB, and so on) up to 4 MiB, after
// which each new block is 4 MiB.
constexpr std::size_t kFirstBlock = 64 << 10;
constexpr std::size_t kLargestBlock = 4 << 20;
// Past this the driver keeps memory across resets: recording goes to the heap.
constexpr std::size_t kMostBlockBytes = 64 << 20;

// a must be a power of two; for example align_up(100, 16) gives 112.
std::size_t align_up(std::size_t v, std::size_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

void* CommandMemory::take(std::size_t size, std::size_t alignment) {
    alignment = std::max<std::size_t>(alignment, sizeof(Header));
    if (recording_ && !heap_only_) {
        for (;;) {
            // Once the carving has moved past the last block, a new block is added, unless the
            // existing blocks already total the limit.
            if (block_ == blocks_.size()) {
                std::size_t total = 0;
                for (const Block& b : blocks_) total += b.size;
                if (total >= kMostBlockBytes) {
                    heap_only_ = true;
                    break;
                }
                std::size_t grow = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
                // One oversized request still fits in a fresh block: size 100000 with alignment 16
                // needs 100032 bytes, which rounds up to 102400, more than 64 KiB.
                grow = std::max(grow, align_up(size + alignment + sizeof(Header), 4096));
                blocks_.push_back({std::make_unique<std::byte[]>(grow), grow});
            }
            Block& b = blocks_[block_];
            auto base = reinterpret_cast<std::uintptr_t>(b.data.get());
            // The offset is aligned as an address, not as an offset, with room for the Header
            // before it: with base 0x1000, used_ 40 and alignment 16, 0x1038 rounds to 0x1040, so
            // at is 64 and the Header takes bytes 48 to 63.
            std::size_t at = align_up(base + used_ + sizeof(Header), alignment) - base;
            if (at + size <= b.size) {
                used_ = at + size;
                ++live_;
                auto* p = b.data.get() + at;
                *reinterpret_cast<Header*>(p - sizeof(Header)) = {size, 0, 0};
                return p;
            }
            // When the request does not fit, the rest of this block is left unused and carving
            // goes on at the start of the next block.
            ++block_;
            used_ = 0;
        }
    }
    // Over-allocating by alignment plus the Header size leaves room for an aligned spot; offset
    // records how far p is from raw so release can free the start.
    auto* raw = static_cast<std::byte*>(std::malloc(size + alignment + sizeof(Header)));
    // A null return from an allocation callback reports host memory exhaustion to the driver.
    if (!raw) return nullptr;
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    std::byte* p = raw + (align_up(base + sizeof(Header), alignment) - base);
    *reinterpret_cast<Header*>(p - sizeof(Header)) = {size, 1, static_cast<std::uint32_t>(p - raw)};
    return p;
}

void* CommandMemory::allocate(void* self, std::size_t size, std::size_t alignment, VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(self)->take(size, alignment);
}

// Carved memory is never freed on its own; only live_ drops, which later lets reset rewind the
// blocks.
void CommandMemory::release(void* self, void* memory) {
    if (!memory) return;
    auto* p = static_cast<std::byte*>(memory);
    const Header& h = *reinterpret_cast<const Header*>(p - sizeof(Header));
    if (h.from_heap)
        std::free(p - h.offset);
    else
        --static_cast<CommandMemory*>(self)->live_;
}

// Follows realloc rules: a null original allocates, a size of zero frees and returns null, and on
// failure the original stays valid.
void* CommandMemory::reallocate(void* self, void* original, std::size_t size, std::size_t alignment,
                                VkSystemAllocationScope scope) {
    if (!original) return allocate(self, size, alignment, scope);
    if (size == 0) {
        release(self, original);
        return nullptr;
    }
    void* p = allocate(self, size, alignment, scope);
    if (!p) return nullptr;
    const Header& h = *reinterpret_cast<const Header*>(static_cast<std::byte*>(original) - sizeof(Header));
    std::memcpy(p, original, std::min(h.size, size));
    release(self, original);
    return p;
}

// Clearing recording_ sends later allocations to the heap until the next begin_recording; if
// carved memory is still live, block_ and used_ keep their place, so new carving goes on after it.
void CommandMemory::reset() {
    recording_ = false;
    if (live_ != 0) return;
    block_ = 0;
    used_ = 0;
}

}  // namespace engine_rhi::vk
