/*
 * Creates a GPU without a window and reads textures and buffers back to the host. Both readers
 * copy into a MapRead staging buffer, submit, block by polling until the map callback has run, and
 * then copy the mapped bytes out. Any failure returns an empty vector.
 */
#include "engine_rhi/headless.hpp"

#include <cstring>

#include "objects.hpp"

namespace engine_rhi {

// software forces the fallback adapter. Masking with the adapter's features requests
// TimestampQuery only when it is there.
Result<Gpu> create_headless_gpu(const InstanceDescriptor& instance_desc, bool software) {
    auto instance = Instance::create(instance_desc);
    if (!instance) return Result<Gpu>::failure(instance.error());
    auto adapter = instance->request_adapter(
        {.power_preference = PowerPreference::HighPerformance, .force_fallback_adapter = software});
    if (!adapter) return Result<Gpu>::failure("no se encontró un adaptador de GPU compatible");
    Features features = adapter->features() & Features::TimestampQuery;
    auto dq = adapter->request_device({.label = "engine-device", .required_features = features});
    if (!dq) return Result<Gpu>::failure("no se pudo obtener el device: " + dq.error());
    return Gpu{*instance, *adapter, dq->device, dq->queue};
}

namespace {

// Maps a MapRead buffer and waits for it; false when the mapping failed.
bool map_and_wait(const Device& device, const Buffer& buffer) {
    // done and ok are captured by reference. The loop polls with Wait until the callback has set
    // done, and a lost device ends the wait with false.
    bool done = false, ok = false;
    buffer.map_async(MapMode::Read, [&](MapAsyncStatus s) {
        done = true;
        ok = s == MapAsyncStatus::Success;
    });
    while (!done) {
        if (device.poll(Maintain::Wait) == PollStatus::Lost) return false;
    }
    return ok;
}

}  // namespace

std::vector<std::uint8_t> read_texture(const Device& device, const Queue& queue, const Texture& texture,
                                       std::uint32_t layer) {
    // Reads only 4-byte texel formats, from mip 0 of one layer.
    if (!texture.is_valid() || texel_size(texture.format()) != 4) return {};
    std::uint32_t w = texture.width(), h = texture.height();
    // Rows are padded to a multiple of 256 bytes: w = 100 gives 400 bytes, rounded to 512.
    std::uint32_t bpr = (w * 4 + 255) / 256 * 256;
    Buffer staging = device.create_buffer({.label = "texture-readback",
                                           .size = std::uint64_t(bpr) * h,
                                           .usage = BufferUsages::MapRead | BufferUsages::CopyDst});
    auto enc = device.create_command_encoder({.label = "texture-readback"});
    enc.copy_texture_to_buffer({.texture = texture, .mip_level = 0, .origin = {0, 0, layer}},
                               {.buffer = staging, .layout = {.offset = 0, .bytes_per_row = bpr, .rows_per_image = h}},
                               {w, h, 1});
    queue.submit(enc.finish());
    if (!map_and_wait(device, staging)) return {};
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    auto range = staging.get_mapped_range();
    // The last row needs only w * 4 bytes, not a full padded row: h = 3, bpr = 512 and w = 100
    // need 1024 + 400 = 1424.
    if (range.size() < std::size_t(bpr) * (h - 1) + w * 4) return {};
    // Copies each row and drops its padding, so out is tightly packed.
    for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(&out[std::size_t(y) * w * 4], &range[std::size_t(y) * bpr], std::size_t(w) * 4);
    staging.unmap();
    return out;
}

std::vector<std::uint8_t> read_buffer(const Device& device, const Queue& queue, const Buffer& buffer) {
    if (!buffer.is_valid()) return {};
    // The copy size is rounded up to a multiple of 4 (10 bytes becomes 12), but only the buffer's
    // own size is returned.
    std::uint64_t size = (buffer.size() + 3) / 4 * 4;
    if (size == 0) return {};
    Buffer staging = device.create_buffer(
        {.label = "buffer-readback", .size = size, .usage = BufferUsages::MapRead | BufferUsages::CopyDst});
    auto enc = device.create_command_encoder({.label = "buffer-readback"});
    enc.copy_buffer_to_buffer(buffer, 0, staging, 0, size);
    queue.submit(enc.finish());
    if (!map_and_wait(device, staging)) return {};
    auto range = staging.get_mapped_range();
    std::vector<std::uint8_t> out(buffer.size());
    if (range.size() < out.size()) return {};
    std::memcpy(out.data(), range.data(), out.size());
    staging.unmap();
    return out;
}

}  // namespace engine_rhi
