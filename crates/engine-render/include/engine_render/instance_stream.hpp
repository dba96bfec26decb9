#pragma once

// Per-instance records uploaded each frame into a vertex buffer that grows
// to fit them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine_rhi/engine_rhi.hpp"

namespace engine_render {

// Grows an instance buffer to hold n records: the capacity becomes the
// smallest power of two not below n and the buffer is replaced; buffers never
// shrink. Returns whether the buffer was replaced.
bool grow_instance_buffer(const engine_rhi::Device& device, engine_rhi::Buffer& buffer, std::size_t& capacity,
                          std::size_t n, std::uint64_t record_size, std::string_view label);

// One instance buffer "<label>" of `Record`s with its capacity in records,
// and the frame's records staged for it (kept, so that a steady frame does
// not allocate).
template <typename Record>
struct InstanceStream {
    InstanceStream(std::string_view buffer_label, std::size_t first_capacity)
        : label(buffer_label), initial_capacity(first_capacity) {}

    // (Re)creates the buffer at the initial capacity.
    void create(const engine_rhi::Device& device) {
        capacity = initial_capacity;
        buffer = device.create_buffer({.label = std::string(label),
                                       .size = capacity * sizeof(Record),
                                       .usage = engine_rhi::BufferUsages::Vertex | engine_rhi::BufferUsages::CopyDst});
    }

    // Empties the staged records for a new frame and returns them.
    std::vector<Record>& restage() {
        staged.clear();
        return staged;
    }

    // Writes `records` from the buffer's start, growing it first when they do
    // not fit; nothing happens without records.
    void upload(const engine_rhi::Gpu& gpu, std::span<const Record> records) {
        if (records.empty()) return;
        grow_instance_buffer(gpu.device, buffer, capacity, records.size(), sizeof(Record), label);
        gpu.queue.write_buffer(buffer, 0, std::as_bytes(records));
    }
    void upload_staged(const engine_rhi::Gpu& gpu) { upload(gpu, staged); }

    std::string_view label;
    std::size_t initial_capacity;
    engine_rhi::Buffer buffer;
    std::size_t capacity = 0;
    std::vector<Record> staged;
};

}  // namespace engine_render
