#pragma once

// Host memory for what a driver records into one command pool. Drivers that
// record on the CPU (lavapipe keeps each command as its own heap record)
// allocate per command; given these callbacks, the pool's commands are
// carved from a few blocks that are used again after each reset, so that a
// steady frame records without touching the heap.

#include <cstddef>
#include <memory>
#include <vector>

#include <volk.h>

namespace engine_rhi::vk {

class CommandMemory {
public:
    CommandMemory() = default;
    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    // For vkCreateCommandPool and vkDestroyCommandPool of this pool; the
    // object must stay where it is while the pool exists.
    const VkAllocationCallbacks* callbacks() const { return &callbacks_; }
    // Between begin and reset, allocations come from the blocks; outside
    // (the pool and its command buffer themselves) from the heap.
    void begin_recording() { recording_ = true; }
    // After vkResetCommandPool: once the driver has given back all it took
    // while recording, the blocks are used again from the start.
    void reset();

    std::size_t blocks() const { return blocks_.size(); }

private:
    struct Header;
    static void* allocate(void* self, std::size_t size, std::size_t alignment, VkSystemAllocationScope);
    static void* reallocate(void* self, void* original, std::size_t size, std::size_t alignment,
                            VkSystemAllocationScope scope);
    static void release(void* self, void* memory);
    void* take(std::size_t size, std::size_t alignment);

    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t block_ = 0;  // the block being carved
    std::size_t used_ = 0;   // bytes of it carved so far
    std::size_t live_ = 0;   // carved allocations not given back
    bool recording_ = false;
    bool heap_only_ = false;  // the driver kept too much across resets
    VkAllocationCallbacks callbacks_{this, allocate, reallocate, release, nullptr, nullptr};
};

}  // namespace engine_rhi::vk
