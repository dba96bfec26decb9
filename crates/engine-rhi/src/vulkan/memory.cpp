/*
 * Sub-allocates Vulkan device memory for buffers and images. allocate picks a memory type with
 * find_type and sends large requests to their own dedicated VkDeviceMemory. Small requests go into
 * shared blocks whose free space is tracked by each block's ranges allocator. Blocks are split by
 * memory type and by the linear flag, so linear and non-linear resources never share a block.
 * Host-visible blocks are mapped once when created. free returns ranges and keeps an empty shared
 * block only while no other empty block of the same type and linearity exists. The device counters
 * track every VkDeviceMemory.
 */
#include <algorithm>

#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

MemoryAllocator::~MemoryAllocator() { release_all(); }

// Frees every block that holds memory, dedicated or shared, whether or not ranges are still in
// use, and subtracts each from the device counters.
void MemoryAllocator::release_all() {
    for (auto& b : blocks_) {
        if (b->memory) {
            vkFreeMemory(core_.device, b->memory, nullptr);
            core_.memory_blocks_live--;
            core_.bytes_allocated -= b->size;
        }
    }
    blocks_.clear();
}

// bits is the resource's memoryTypeBits mask. The first allowed type with all required and all
// preferred flags wins; otherwise the first type with the required flags is used, and nullopt
// means none qualifies. Example: with bits 0b0110, type 1 HOST_VISIBLE|COHERENT, type 2
// HOST_VISIBLE|CACHED, required HOST_VISIBLE and preferred CACHED, the result is 2. With preferred
// 0 every qualifying type matches, so the lowest index wins.
std::optional<std::uint32_t> MemoryAllocator::find_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                                        VkMemoryPropertyFlags preferred) const {
    const auto& mp = core_.vk_adapter().memory;
    std::optional<std::uint32_t> fallback;
    for (std::uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
        if (!(bits & (1u << i))) continue;
        auto flags = mp.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        if ((flags & preferred) == preferred) return i;
        if (!fallback) fallback = i;
    }
    return fallback;
}

// A dedicated block has no ranges, which is how free recognises it. The counters change only after
// vkAllocateMemory succeeds, and a failed vkMapMemory just leaves mapped null.
std::optional<Allocation> MemoryAllocator::allocate_dedicated(VkDeviceSize size, std::uint32_t type) {
    auto block = std::make_unique<MemoryBlock>();
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    VkResult r = vkAllocateMemory(core_.device, &ai, nullptr, &block->memory);
    if (r != VK_SUCCESS) return std::nullopt;
    core_.memory_allocations++;
    core_.memory_blocks_live++;
    core_.bytes_allocated += size;
    block->size = size;
    block->memory_type = type;
    auto flags = core_.vk_adapter().memory.memoryTypes[type].propertyFlags;
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void* p = nullptr;
        if (vkMapMemory(core_.device, block->memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS)
            block->mapped = static_cast<std::byte*>(p);
    }
    Allocation a;
    a.block = block.get();
    a.memory = block->memory;
    a.offset = 0;
    a.size = size;
    a.mapped = block->mapped;
    // Coherent memory needs no flush or invalidate; callers check this flag before doing either.
    a.coherent = flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    a.memory_type = type;
    blocks_.push_back(std::move(block));
    return a;
}

// Carves an aligned range out of a shared block, or returns nullopt when ranges cannot fit the
// size at that alignment. The mapped pointer is the block's mapping shifted by the range offset.
std::optional<Allocation> MemoryAllocator::allocate_from(MemoryBlock& b, const VkMemoryRequirements& req) {
    auto r = b.ranges->allocate(req.size, req.alignment);
    if (!r) return std::nullopt;
    Allocation a;
    a.block = &b;
    a.memory = b.memory;
    a.offset = r->offset;
    a.size = req.size;
    a.mapped = b.mapped ? b.mapped + r->offset : nullptr;
    a.coherent = core_.vk_adapter().memory.memoryTypes[b.memory_type].propertyFlags &
                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    a.memory_type = b.memory_type;
    return a;
}

std::optional<Allocation> MemoryAllocator::allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags required,
                                                    VkMemoryPropertyFlags preferred, bool linear) {
    auto type = find_type(req.memoryTypeBits, required, preferred);
    if (!type) return std::nullopt;
    const auto& mp = core_.vk_adapter().memory;
    VkDeviceSize heap = mp.memoryHeaps[mp.memoryTypes[*type].heapIndex].size;
    // A block is an eighth of the type's heap, at least 1 MiB and at most BLOCK_SIZE. With a 256
    // MiB heap and BLOCK_SIZE of at least 32 MiB, blocks are 32 MiB and requests over 16 MiB go
    // dedicated. A 4 MiB heap gives 1 MiB blocks and sends anything over 512 KiB to dedicated
    // memory.
    VkDeviceSize block_size = std::min(BLOCK_SIZE, std::max<VkDeviceSize>(heap / 8, 1ull << 20));
    if (req.size > block_size / 2) return allocate_dedicated(req.size, *type);

    for (auto& b : blocks_) {
        // Reuses the first existing block of the same type and linearity that has room; dedicated
        // blocks have no ranges and are skipped.
        if (b->memory_type != *type || b->linear != linear || !b->ranges || b->ranges->full()) continue;
        if (auto a = allocate_from(*b, req)) return a;
    }
    auto block = std::make_unique<MemoryBlock>();
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = block_size;
    ai.memoryTypeIndex = *type;
    // No existing block fits, so a new shared block is allocated.
    if (vkAllocateMemory(core_.device, &ai, nullptr, &block->memory) != VK_SUCCESS) {
        // A large block may not fit where the resource would: try it alone.
        return allocate_dedicated(req.size, *type);
    }
    // The whole block counts in bytes_allocated, not just the part handed out.
    core_.memory_allocations++;
    core_.memory_blocks_live++;
    core_.bytes_allocated += block_size;
    block->size = block_size;
    block->memory_type = *type;
    block->linear = linear;
    // Only shared blocks get a ranges allocator, spanning the whole block.
    block->ranges.emplace(block_size);
    if (mp.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void* p = nullptr;
        if (vkMapMemory(core_.device, block->memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS)
            block->mapped = static_cast<std::byte*>(p);
    }
    // The reference is taken before the unique_ptr moves into blocks_; the block object itself
    // does not move, so ref stays valid.
    auto& ref = *block;
    blocks_.push_back(std::move(block));
    // The request is at most half the block size, so the fresh block normally has room.
    return allocate_from(ref, req);
}

// Ignores allocations with no block and blocks this allocator no longer holds. Example: if block A
// becomes empty while block B of the same type and linearity is already empty, A is freed. If B
// were not there, A would be kept for reuse.
void MemoryAllocator::free(const Allocation& a) {
    if (!a.block) return;
    auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const auto& b) { return b.get() == a.block; });
    if (it == blocks_.end()) return;
    MemoryBlock& b = **it;
    // Dedicated blocks carry no ranges, so freeing their single allocation always releases the
    // memory.
    bool dedicated = !b.ranges;
    if (!dedicated) {
        b.ranges->release({a.offset, a.size});
        // Other allocations still live in this shared block, so it stays.
        if (!b.ranges->empty()) return;
    }
    // Keep one empty block per memory type for reuse; free dedicated ones and
    // further empty blocks.
    bool keep = !dedicated && std::none_of(blocks_.begin(), blocks_.end(), [&](const auto& o) {
        return o.get() != &b && o->memory_type == b.memory_type && o->linear == b.linear && o->ranges &&
               o->ranges->empty();
    });
    if (keep) return;
    vkFreeMemory(core_.device, b.memory, nullptr);
    core_.memory_blocks_live--;
    core_.bytes_allocated -= b.size;
    // Erasing the unique_ptr destroys the MemoryBlock; Allocations that pointed at it must not be
    // used again.
    blocks_.erase(it);
}

}  // namespace engine_rhi::vk
