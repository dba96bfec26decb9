// GPU times of the shadow and scene passes through two read-back buffers
// used in turn: frame N resolves into buffer N mod 2, frame N + 1 asks for
// its mapping, and the values arrive in a callback during a later poll.
#include <cstdlib>
#include <span>
#include <utility>

#include "engine_core/log.hpp"
#include "engine_render/timer.hpp"

namespace engine_render {

using engine_rhi::BufferUsages;

namespace {

constexpr std::uint64_t TIMESTAMP_BYTES = timestamp_count * 8;
using Timestamps = std::array<std::uint64_t, timestamp_count>;

// Without a device there is nothing left to draw with.
void poll_without_waiting(const engine_rhi::Gpu& gpu) {
    if (gpu.device.poll(engine_rhi::Maintain::Poll) != engine_rhi::PollStatus::Lost) return;
    auto log = engine_core::log::get("engine_render");
    log->error("the GPU device was lost");
    log->flush();
    std::abort();
}

// The first little-endian u64 values of `bytes`, 0 for those it lacks.
Timestamps read_timestamps(std::span<const std::byte> bytes) {
    Timestamps t{};
    for (std::size_t i = 0; i < t.size() && (i + 1) * 8 <= bytes.size(); ++i) {
        std::uint64_t v = 0;
        for (std::size_t b = 8; b-- > 0;) v = (v << 8) | std::to_integer<std::uint64_t>(bytes[i * 8 + b]);
        t[i] = v;
    }
    return t;
}

}  // namespace

GpuTimer::GpuTimer(const engine_rhi::Gpu& gpu)
    : query_set(gpu.device.create_query_set(
          {.label = "frame-timestamps", .type = engine_rhi::QueryType::Timestamp, .count = timestamp_count})),
      resolve_buffer(gpu.device.create_buffer({.label = "timestamps-resolve",
                                               .size = TIMESTAMP_BYTES,
                                               .usage = BufferUsages::QueryResolve | BufferUsages::CopySrc})),
      readback{gpu.device.create_buffer({.label = "timestamps-readback",
                                         .size = TIMESTAMP_BYTES,
                                         .usage = BufferUsages::MapRead | BufferUsages::CopyDst}),
               gpu.device.create_buffer({.label = "timestamps-readback",
                                         .size = TIMESTAMP_BYTES,
                                         .usage = BufferUsages::MapRead | BufferUsages::CopyDst})},
      result(std::make_shared<Slot>()),
      period(gpu.queue.get_timestamp_period()) {}

float GpuTimer::elapsed_ms(std::uint64_t start, std::uint64_t end, float period) {
    if (end <= start) return 0.0f;
    return static_cast<float>(end - start) * period / 1'000'000.0f;
}

engine_rhi::MapCallback GpuTimer::readback_callback(engine_rhi::Buffer buffer, std::shared_ptr<Slot> slot) {
    // The callback may outlive the timer: it holds its own references.
    return [buffer = std::move(buffer), slot = std::move(slot)](engine_rhi::MapAsyncStatus status) {
        if (status != engine_rhi::MapAsyncStatus::Success) return;
        auto values = read_timestamps(buffer.get_mapped_range());
        buffer.unmap();
        std::lock_guard lock(slot->mutex);
        slot->values = values;
    };
}

void GpuTimer::begin_frame(const engine_rhi::Gpu& gpu) {
    std::size_t p = (frame + 1) % 2;
    if (!pending[p]) return;
    readback[p].map_async(engine_rhi::MapMode::Read, readback_callback(readback[p], result));
    poll_without_waiting(gpu);
    pending[p] = false;
}

std::pair<float, float> GpuTimer::end_frame(const engine_rhi::Gpu& gpu, engine_rhi::CommandEncoder& encoder,
                                            const RenderStats& previous) {
    poll_without_waiting(gpu);
    std::optional<Timestamps> taken;
    {
        std::lock_guard lock(result->mutex);
        taken = std::exchange(result->values, std::nullopt);
    }
    std::pair<float, float> ms{previous.gpu_shadow_ms, previous.gpu_main_ms};
    if (taken) {
        const auto& t = *taken;
        const auto at = [&t](Timestamp s) { return t[query_index(s)]; };
        ms = {elapsed_ms(at(Timestamp::ShadowBegin), at(Timestamp::ShadowEnd), period),
              elapsed_ms(at(Timestamp::SceneBegin), at(Timestamp::SceneEnd), period)};
    }
    std::size_t c = frame % 2;
    // The GPU layer refuses a submission that uses a buffer while its mapping
    // is outstanding, so a buffer still being read back is not written either.
    if (!pending[c] && readback[c].map_state() == engine_rhi::MapState::Unmapped) {
        encoder.resolve_query_set(query_set, 0, timestamp_count, resolve_buffer, 0);
        encoder.copy_buffer_to_buffer(resolve_buffer, 0, readback[c], 0, TIMESTAMP_BYTES);
        pending[c] = true;
    }
    ++frame;
    return ms;
}

}  // namespace engine_render
