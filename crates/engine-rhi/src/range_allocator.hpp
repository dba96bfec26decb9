#pragma once

// First-fit allocation of aligned ranges inside one large block (device
// memory on Vulkan, a buffer object on GL), with freed ranges merged with
// their neighbours.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace engine_rhi::detail {

class RangeAllocator {
public:
    struct Range {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    explicit RangeAllocator(std::uint64_t size) : size_(size) {
        if (size > 0) free_.push_back({0, size});
    }

    std::uint64_t size() const { return size_; }
    // Whether no range is handed out.
    bool empty() const { return live_ == 0; }
    bool full() const { return free_.empty(); }

    std::optional<Range> allocate(std::uint64_t size, std::uint64_t alignment) {
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const Range f = free_[i];
            std::uint64_t start = alignment <= 1 ? f.offset : (f.offset + alignment - 1) / alignment * alignment;
            std::uint64_t end = f.offset + f.size;
            if (start + size > end) continue;
            const bool before = start > f.offset, after = start + size < end;
            if (before && after) {
                free_[i] = {f.offset, start - f.offset};
                free_.insert(free_.begin() + static_cast<std::ptrdiff_t>(i) + 1, {start + size, end - (start + size)});
            } else if (before) {
                free_[i] = {f.offset, start - f.offset};
            } else if (after) {
                free_[i] = {start + size, end - (start + size)};
            } else {
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            ++live_;
            return Range{start, size};
        }
        return std::nullopt;
    }

    void release(const Range& r) {
        --live_;
        // The free ranges stay sorted by offset; a freed range joins its neighbours.
        auto pos = std::lower_bound(free_.begin(), free_.end(), r.offset,
                                    [](const Range& f, std::uint64_t offset) { return f.offset < offset; });
        if (pos != free_.end() && pos->offset == r.offset) return;  // already free
        pos = free_.insert(pos, r);
        if (pos != free_.begin()) {
            auto prev = std::prev(pos);
            if (prev->offset + prev->size == pos->offset) {
                prev->size += pos->size;
                pos = std::prev(free_.erase(pos));
            }
        }
        auto next = std::next(pos);
        if (next != free_.end() && pos->offset + pos->size == next->offset) {
            pos->size += next->size;
            free_.erase(next);
        }
    }

private:
    std::uint64_t size_ = 0;
    // Sorted by offset; a vector, so that steady use allocates nothing.
    std::vector<Range> free_;
    std::uint32_t live_ = 0;
};

}  // namespace engine_rhi::detail
