#pragma once

// First-fit allocation of aligned ranges inside one large block (device
// memory on Vulkan, a buffer object on GL), with freed ranges merged with
// their neighbours.

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

namespace engine_rhi::detail {

class RangeAllocator {
public:
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    explicit RangeAllocator(std::uint64_t size) : size_(size) {
        if (size > 0) free_.emplace(0, size);
    }

    std::uint64_t size() const { return size_; }
    // Whether no range is handed out.
    bool empty() const { return live_ == 0; }
    bool full() const { return free_.empty(); }

    std::optional<Range> allocate(std::uint64_t size, std::uint64_t alignment) {
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            std::uint64_t start = alignment <= 1 ? it->first : (it->first + alignment - 1) / alignment * alignment;
            std::uint64_t end = it->first + it->second;
            if (start + size > end) continue;
            std::uint64_t free_start = it->first;
            free_.erase(it);
            if (start > free_start) free_.emplace(free_start, start - free_start);
            if (start + size < end) free_.emplace(start + size, end - (start + size));
            ++live_;
            return Range{start, size};
        }
        return std::nullopt;
    }

    void release(const Range& r) {
        --live_;
        auto [pos, inserted] = free_.emplace(r.offset, r.size);
        if (!inserted) return;
        if (pos != free_.begin()) {
            auto prev = std::prev(pos);
            if (prev->first + prev->second == pos->first) {
                prev->second += pos->second;
                free_.erase(pos);
                pos = prev;
            }
        }
        auto next = std::next(pos);
        if (next != free_.end() && pos->first + pos->second == next->first) {
            pos->second += next->second;
            free_.erase(next);
        }
    }

private:
    std::uint64_t size_ = 0;
    std::map<std::uint64_t, std::uint64_t> free_;  // offset -> size
    std::uint32_t live_ = 0;
};

}  // namespace engine_rhi::detail
