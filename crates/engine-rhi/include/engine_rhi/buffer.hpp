#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine_rhi/callback.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class BufferUsages : std::uint32_t {
    None = 0,
    MapRead = 1u << 0,
    MapWrite = 1u << 1,
    CopySrc = 1u << 2,
    CopyDst = 1u << 3,
    Index = 1u << 4,
    Vertex = 1u << 5,
    Uniform = 1u << 6,
    Storage = 1u << 7,
    Indirect = 1u << 8,
    QueryResolve = 1u << 9,
};
ENGINE_RHI_FLAGS(BufferUsages)

struct BufferDescriptor {
    std::string label{};
    std::uint64_t size = 0;
    BufferUsages usage = BufferUsages::None;
    bool mapped_at_creation = false;
};

// For Device::create_buffer_init: a buffer of exactly `contents.size()` bytes
// holding `contents`.
struct BufferInitDescriptor {
    std::string label{};
    std::span<const std::byte> contents{};
    BufferUsages usage = BufferUsages::None;
};

enum class MapMode : std::uint8_t { Read, Write };

enum class MapState : std::uint8_t { Unmapped, Pending, Mapped };

enum class MapAsyncStatus : std::uint8_t {
    Success,
    ValidationError,  // the request broke a rule (usage, range, state); reported on the error channel
    Aborted,          // unmapped, or the device went away, before the mapping completed
    DeviceLost,
};

// Runs inside Device::poll (or when the device is torn down) on the thread
// that polls. Small captures are held without a heap allocation.
using MapCallback = Callback<void(MapAsyncStatus)>;

struct BufferBinding;

class Buffer : public Handle<detail::BufferImpl> {
public:
    using Handle::Handle;

    bool is_valid() const;
    std::string_view label() const;
    std::uint64_t size() const;
    BufferUsages usage() const;
    MapState map_state() const;

    // Asks for the range [offset, offset + size) to be mapped once the GPU has
    // finished all submitted work using the buffer. `size` empty: to the end.
    void map_async(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size,
                   MapCallback callback) const;
    void map_async(MapMode mode, MapCallback callback) const { map_async(mode, 0, std::nullopt, std::move(callback)); }

    // The bytes of a mapped range (within the range given to map_async or the
    // whole buffer when mapped at creation). Empty on error.
    std::span<const std::byte> get_mapped_range(std::uint64_t offset = 0,
                                                std::optional<std::uint64_t> size = std::nullopt) const;
    std::span<std::byte> get_mapped_range_mut(std::uint64_t offset = 0,
                                              std::optional<std::uint64_t> size = std::nullopt) const;
    void unmap() const;

    BufferBinding as_entire_binding() const;
};

// A buffer range bound to a bind group or used as a binding.
struct BufferBinding {
    Buffer buffer{};
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size{};  // empty: to the end of the buffer
};

}  // namespace engine_rhi
