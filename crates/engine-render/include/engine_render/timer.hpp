#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine_render/frame_layout.hpp"
#include "engine_render/stats.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/command_encoder.hpp"
#include "engine_rhi/gpu.hpp"
#include "engine_rhi/query_set.hpp"

namespace engine_render {

// GPU times of the shadow passes and the scene passes, read back one or
// more frames late without ever waiting for the GPU.
class GpuTimer {
public:
    // The result slot, shared with the read-back callbacks in flight.
    struct Slot {
        std::mutex mutex;
        std::optional<std::array<std::uint64_t, timestamp_count>> values;
    };

    // Creates "frame-timestamps", "timestamps-resolve" and the two
    // "timestamps-readback" buffers. The device must have timestamp queries.
    explicit GpuTimer(const engine_rhi::Gpu& gpu);

    // Requests the read-back of the copy the previous frame made, if any.
    void begin_frame(const engine_rhi::Gpu& gpu);
    // Takes the newest timestamps that arrived (else keeps `previous`'s GPU
    // times) and records this frame's resolve and copy when a read-back buffer
    // is free. Returns (shadow ms, scene ms).
    std::pair<float, float> end_frame(const engine_rhi::Gpu& gpu, engine_rhi::CommandEncoder& encoder,
                                      const RenderStats& previous);

    // Milliseconds from `start` to `end` ticks of `period` nanoseconds; 0 when
    // `end` is not after `start` (an unwritten timestamp reads 0).
    static float elapsed_ms(std::uint64_t start, std::uint64_t end, float period);
    // The completion of a read-back mapping of `buffer`: stores its first
    // timestamp_count u64 timestamps (0 for those the buffer lacks) into `slot`, replacing
    // values not yet taken, and unmaps the buffer. A failed mapping is dropped.
    static engine_rhi::MapCallback readback_callback(engine_rhi::Buffer buffer, std::shared_ptr<Slot> slot);

    engine_rhi::QuerySet query_set;
    engine_rhi::Buffer resolve_buffer;
    std::array<engine_rhi::Buffer, 2> readback;
    std::shared_ptr<Slot> result;
    std::uint64_t frame = 0;
    float period = 1.0f;  // nanoseconds per tick
    std::array<bool, 2> pending{false, false};
};

}  // namespace engine_render
