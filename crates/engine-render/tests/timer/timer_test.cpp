// The GPU timer on the shared lavapipe device: its objects, the two-buffer
// read-back timeline, the conversion to milliseconds and real measured frames.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine_core/assets.hpp"
#include "engine_render/timer.hpp"
#include "render_support.hpp"

using namespace engine_rhi;
using engine_render::GpuTimer;
using engine_render::RenderStats;

namespace {

// Only the top bit set: timestamps around it tell an unsigned comparison from a signed one.
constexpr std::uint64_t U64_TOP = std::uint64_t{1} << 63;

// Serialises values little-endian, eight bytes each, so four values fill the 32 bytes a read-back
// buffer holds.
std::vector<std::byte> timestamp_bytes(const std::vector<std::uint64_t>& values) {
    std::vector<std::byte> out;
    for (std::uint64_t v : values)
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::byte>((v >> (8 * b)) & 0xFF));
    return out;
}

// Every test needs timestamp queries; SetUp asserts the feature and makes a 1024 x 1024 depth
// target and a 512 x 512 colour target, large enough that clearing them takes measurable time.
class GpuTimerTest : public render_test::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        ASSERT_TRUE(device().has_feature(Features::TimestampQuery)) << "lavapipe offers timestamp queries";
        shadow_map = device().create_texture({.label = "timer-shadow-map",
                                              .size = {1024, 1024, 1},
                                              .format = TextureFormat::Depth32Float,
                                              .usage = TextureUsages::RenderAttachment});
        color = make_target(512, 512);
    }

    // The passes of a frame with the timer's timestamp writes: a shadow pass
    // (0 and 1) and a main pass (2 and 3), clearing sizeable targets so that
    // each takes measurable time.
    void record_timed_passes(CommandEncoder& encoder, const GpuTimer& timer) {
        // The shadow pass writes queries 0 and 1, the indices the timer reads as the shadow
        // interval.
        encoder
            .begin_render_pass({
                .label = "shadow-pass",
                .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = shadow_map.create_view(),
                                                                             .depth_clear_value = 1.0f},
                .timestamp_writes = RenderPassTimestampWrites{.query_set = timer.query_set,
                                                              .beginning_of_pass_write_index = 0,
                                                              .end_of_pass_write_index = 1},
            })
            .end();
        // The main pass writes queries 2 and 3, the main interval.
        encoder
            .begin_render_pass({
                .label = "main-pass",
                .color_attachments = {RenderPassColorAttachment{.view = color.create_view(),
                                                                .clear_value = {0.2, 0.3, 0.4, 1.0}}},
                .timestamp_writes = RenderPassTimestampWrites{.query_set = timer.query_set,
                                                              .beginning_of_pass_write_index = 2,
                                                              .end_of_pass_write_index = 3},
            })
            .end();
    }

    // Puts `values` into a read-back-like buffer of `bytes` bytes.
    Buffer filled_readback(const std::vector<std::uint64_t>& values, std::uint64_t bytes) {
        // Data reaches the mappable buffer by a GPU copy from an initialised CopySrc buffer, as a
        // MapRead buffer may only be combined with CopyDst. The copy covers the values only, so a
        // buffer of bytes larger than them keeps zeros at its end.
        auto data = timestamp_bytes(values);
        Buffer src = device().create_buffer_init({.label = "timestamps-src", .contents = data,
                                                  .usage = BufferUsages::CopySrc});
        Buffer dst = device().create_buffer(
            {.label = "timestamps-readback", .size = bytes, .usage = BufferUsages::MapRead | BufferUsages::CopyDst});
        auto enc = device().create_command_encoder();
        enc.copy_buffer_to_buffer(src, 0, dst, 0, data.size());
        submit(enc);
        return dst;
    }

    // The read-back callback fills the slot during a device poll, so it is read under the slot's
    // mutex.
    std::optional<std::array<std::uint64_t, 4>> slot_values(const GpuTimer& timer) {
        std::lock_guard lock(timer.result->mutex);
        return timer.result->values;
    }

    Texture shadow_map;
    Texture color;
};

}  // namespace

// elapsed_ms is (end - start) x period nanoseconds in milliseconds when end is after start as
// unsigned values, else 0. E.g. 1000 to 501000 at period 1 is 500000 ns, 0.5 ms; 0 to 400000 at
// period 2.5 is 1000000 ns, 1.0 ms. Compared as signed, U64_TOP would be negative and 10 would lie
// after it.
TEST(GpuTimerConversion, TicksTimesPeriodInMillisecondsAndZeroUnlessEndIsAfterStart) {
    struct Case {
        std::uint64_t start, end;
        float period, ms;
    } cases[] = {
        {1000, 501000, 1.0f, 0.5f},
        {600000, 2600000, 1.0f, 2.0f},
        {0, 400000, 2.5f, 1.0f},
        {500, 500, 1.0f, 0.0f},                          // equal
        {501000, 1000, 1.0f, 0.0f},                      // end before start
        {U64_TOP + 10, U64_TOP + 1000010, 1.0f, 1.0f},  // unsigned comparison, no sign flip
        {U64_TOP, 10, 1.0f, 0.0f},                       // would be positive if compared as signed
        {std::numeric_limits<std::uint64_t>::max(), 0, 1.0f, 0.0f},
        {123456, 0, 1.0f, 0.0f},  // an unwritten end reads 0
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(GpuTimer::elapsed_ms(c.start, c.end, c.period), c.ms) << c.start << " -> " << c.end;
}

// Four timestamp queries and a 32-byte resolve buffer (four 8-byte values), two distinct read-back
// buffers, an empty slot, frame 0, the queue's period and no buffer pending.
TEST_F(GpuTimerTest, CreatesItsQuerySetAndBuffersEmpty) {
    GpuTimer timer(gpu);
    EXPECT_TRUE(timer.query_set.is_valid());
    EXPECT_EQ(timer.query_set.label(), "frame-timestamps");
    EXPECT_EQ(timer.query_set.type(), QueryType::Timestamp);
    EXPECT_EQ(timer.query_set.count(), 4u);
    EXPECT_EQ(timer.resolve_buffer.label(), "timestamps-resolve");
    EXPECT_EQ(timer.resolve_buffer.size(), 32u);
    EXPECT_EQ(timer.resolve_buffer.usage(), BufferUsages::QueryResolve | BufferUsages::CopySrc);
    for (const Buffer& b : timer.readback) {
        EXPECT_TRUE(b.is_valid());
        EXPECT_EQ(b.label(), "timestamps-readback");
        EXPECT_EQ(b.size(), 32u);
        EXPECT_EQ(b.usage(), BufferUsages::MapRead | BufferUsages::CopyDst);
    }
    EXPECT_NE(timer.readback[0], timer.readback[1]);
    ASSERT_TRUE(timer.result);
    EXPECT_FALSE(slot_values(timer));
    EXPECT_EQ(timer.frame, 0u);
    EXPECT_EQ(timer.period, queue().get_timestamp_period());
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{false, false}));
    EXPECT_TRUE(errors().empty());
}

// The timeline: frame n's end_frame resolves into buffer (n - 1) mod 2 and marks it pending; the
// next begin_frame maps that buffer, whose callback stores the four values and unmaps it; that
// frame's end_frame converts and empties the slot, then resolves into the other buffer.
TEST_F(GpuTimerTest, FramesResolveIntoAlternateBuffersAndReadTheOtherOneBack) {
    GpuTimer timer(gpu);
    RenderStats stats;

    // Frame 1: nothing to read back yet; its timestamps go to buffer 0.
    timer.begin_frame(gpu);
    EXPECT_EQ(timer.readback[0].map_state(), MapState::Unmapped);
    EXPECT_EQ(timer.readback[1].map_state(), MapState::Unmapped);
    auto enc = device().create_command_encoder({.label = "frame-1"});
    record_timed_passes(enc, timer);
    auto [shadow1, main1] = timer.end_frame(gpu, enc, stats);
    EXPECT_EQ(shadow1, 0.0f);
    EXPECT_EQ(main1, 0.0f);
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(timer.frame, 1u);
    submit(enc);
    device().poll(Maintain::Wait);
    // Values appear only once a begin_frame has asked for a mapping.
    EXPECT_FALSE(slot_values(timer)) << "the first frame requests no read-back";

    // Frame 2: maps buffer 0. The GPU is idle, so the mapping completes in
    // begin_frame's own poll and the callback has unmapped the buffer again.
    timer.begin_frame(gpu);
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{false, false}));
    EXPECT_EQ(timer.readback[0].map_state(), MapState::Unmapped);
    auto frame1 = slot_values(timer);
    ASSERT_TRUE(frame1) << "buffer 0's values arrived";
    // The four timestamps are written in pass order, so they never decrease, and real ticks are
    // nonzero.
    for (int i = 1; i < 4; ++i) EXPECT_LE((*frame1)[i - 1], (*frame1)[i]) << i;
    EXPECT_GT((*frame1)[0], 0u);
    enc = device().create_command_encoder({.label = "frame-2"});
    record_timed_passes(enc, timer);
    auto [shadow2, main2] = timer.end_frame(gpu, enc, stats);
    // Frame 2 reports frame 1's intervals.
    EXPECT_FLOAT_EQ(shadow2, GpuTimer::elapsed_ms((*frame1)[0], (*frame1)[1], timer.period));
    EXPECT_FLOAT_EQ(main2, GpuTimer::elapsed_ms((*frame1)[2], (*frame1)[3], timer.period));
    EXPECT_FALSE(slot_values(timer)) << "end_frame empties the slot";
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(timer.frame, 2u);
    submit(enc);
    device().poll(Maintain::Wait);

    // Frame 3: maps buffer 1, which holds frame 2's later timestamps, and
    // resolves into buffer 0 again.
    timer.begin_frame(gpu);
    auto frame2 = slot_values(timer);
    ASSERT_TRUE(frame2);
    // Buffer 1 holds frame 2's values, taken after frame 1 ended.
    EXPECT_GE((*frame2)[0], (*frame1)[3]) << "frame 2 was measured after frame 1";
    enc = device().create_command_encoder({.label = "frame-3"});
    record_timed_passes(enc, timer);
    timer.end_frame(gpu, enc, stats);
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{true, false}));
    submit(enc);
    EXPECT_TRUE(errors().empty());
}

// Slot values are injected directly, so end_frame's conversion is tested without the GPU. A taken
// slot always replaces the previous times, even with zeros from equal, reversed or unwritten
// pairs; an empty slot returns the previous times unchanged.
TEST_F(GpuTimerTest, TakenTimestampsAreConvertedAndAFrameWithoutThemKeepsThePreviousTimes) {
    struct Case {
        const char* what;
        std::optional<std::array<std::uint64_t, 4>> slot;
        float period;
        RenderStats previous;
        float shadow_ms, main_ms;
    } cases[] = {
        {"the documented example", std::array<std::uint64_t, 4>{1000, 501000, 600000, 2600000}, 1.0f, {}, 0.5f, 2.0f},
        {"period scales the ticks", std::array<std::uint64_t, 4>{1000, 501000, 600000, 2600000}, 4.0f, {}, 2.0f,
         8.0f},
        {"equal and reversed pairs give 0, not the previous times",
         std::array<std::uint64_t, 4>{7000, 7000, 9000, 8000}, 1.0f,
         RenderStats{.gpu_shadow_ms = 1.5f, .gpu_main_ms = 2.5f}, 0.0f, 0.0f},
        {"no shadow pass: its timestamps read 0", std::array<std::uint64_t, 4>{0, 0, 600000, 2600000}, 1.0f,
         RenderStats{.gpu_shadow_ms = 1.5f, .gpu_main_ms = 2.5f}, 0.0f, 2.0f},
        {"nothing taken keeps the previous times", std::nullopt, 1.0f,
         RenderStats{.gpu_shadow_ms = 1.5f, .gpu_main_ms = 2.5f}, 1.5f, 2.5f},
        {"nothing taken at start keeps 0", std::nullopt, 1.0f, {}, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuTimer timer(gpu);
        timer.period = c.period;
        timer.result->values = c.slot;
        auto enc = device().create_command_encoder();
        auto [shadow, main] = timer.end_frame(gpu, enc, c.previous);
        EXPECT_FLOAT_EQ(shadow, c.shadow_ms);
        EXPECT_FLOAT_EQ(main, c.main_ms);
        EXPECT_FALSE(slot_values(timer));
        submit(enc);
    }
    EXPECT_TRUE(errors().empty());
}

// Two mappings report into one slot and complete in request order, so the second callback's values
// overwrite the first, whichever set that is.
TEST_F(GpuTimerTest, OfTwoReadBacksCompletedBeforeEndFrameTheLaterIsUsed) {
    const std::vector<std::uint64_t> a{1000, 501000, 600000, 2600000};  // 0.5 ms, 2.0 ms
    const std::vector<std::uint64_t> b{0, 3000000, 0, 1000000};         // 3.0 ms, 1.0 ms
    struct Case {
        bool a_first;
        float shadow_ms, main_ms;
    } cases[] = {{true, 3.0f, 1.0f}, {false, 0.5f, 2.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a_first ? "a then b" : "b then a");
        GpuTimer timer(gpu);
        timer.period = 1.0f;
        Buffer first = filled_readback(c.a_first ? a : b, 32);
        Buffer second = filled_readback(c.a_first ? b : a, 32);
        first.map_async(MapMode::Read, GpuTimer::readback_callback(first, timer.result));
        second.map_async(MapMode::Read, GpuTimer::readback_callback(second, timer.result));
        device().poll(Maintain::Wait);  // both complete, in request order
        EXPECT_EQ(first.map_state(), MapState::Unmapped) << "the callback unmaps its buffer";
        EXPECT_EQ(second.map_state(), MapState::Unmapped);
        auto enc = device().create_command_encoder();
        auto [shadow, main] = timer.end_frame(gpu, enc, {});
        EXPECT_FLOAT_EQ(shadow, c.shadow_ms);
        EXPECT_FLOAT_EQ(main, c.main_ms);
        submit(enc);
    }
    EXPECT_TRUE(errors().empty());
}

// A 16-byte buffer carries two values; the callback fills the other two entries with 0.
TEST_F(GpuTimerTest, ReadBackCallbackFillsMissingEntriesWithZeroAndDropsFailedMappings) {
    auto slot = std::make_shared<GpuTimer::Slot>();
    Buffer short_buffer = filled_readback({11, 22}, 16);
    short_buffer.map_async(MapMode::Read, GpuTimer::readback_callback(short_buffer, slot));
    device().poll(Maintain::Wait);
    ASSERT_TRUE(slot->values);
    EXPECT_EQ(*slot->values, (std::array<std::uint64_t, 4>{11, 22, 0, 0}));
    EXPECT_EQ(short_buffer.map_state(), MapState::Unmapped);

    // An aborted mapping (unmapped before it completed) leaves the slot as it was.
    Buffer full = filled_readback({1, 2, 3, 4}, 32);
    // Unmapping before the poll aborts the mapping; the callback sees a failed status and leaves
    // the slot as the earlier read left it.
    full.map_async(MapMode::Read, GpuTimer::readback_callback(full, slot));
    full.unmap();
    device().poll(Maintain::Wait);
    EXPECT_EQ(*slot->values, (std::array<std::uint64_t, 4>{11, 22, 0, 0}));
    EXPECT_EQ(full.map_state(), MapState::Unmapped);
    // Only the local reference remains, so both callbacks dropped their copies of the shared slot.
    EXPECT_EQ(slot.use_count(), 1) << "the callbacks released their references";
    EXPECT_TRUE(errors().empty());
}

// While buffer 0 is mapped, end_frame neither resolves nor copies into it, so the frame goes
// unmeasured and the submission raises no error, yet the frame count still advances.
TEST_F(GpuTimerTest, ABufferWhoseMappingIsOutstandingIsNeitherResolvedIntoNorCopiedTo) {
    GpuTimer timer(gpu);
    // Buffer 0 mapped and not yet released, as while a read-back is under way.
    bool mapped = false;
    timer.readback[0].map_async(MapMode::Read, [&](MapAsyncStatus s) { mapped = s == MapAsyncStatus::Success; });
    auto enc = device().create_command_encoder({.label = "frame-while-mapped"});
    record_timed_passes(enc, timer);
    timer.end_frame(gpu, enc, {});
    EXPECT_TRUE(mapped);
    EXPECT_EQ(timer.pending, (std::array<bool, 2>{false, false})) << "this frame is not measured";
    EXPECT_EQ(timer.frame, 1u);
    submit(enc);
    EXPECT_TRUE(errors().empty()) << "the frame's submission was accepted";
    timer.readback[0].unmap();

    // Frame 2 uses buffer 1; frame 3 finds buffer 0 free again.
    for (std::array<bool, 2> expected : {std::array<bool, 2>{false, true}, std::array<bool, 2>{true, true}}) {
        enc = device().create_command_encoder();
        record_timed_passes(enc, timer);
        timer.end_frame(gpu, enc, {});
        EXPECT_EQ(timer.pending, expected);
        submit(enc);
    }
    EXPECT_TRUE(errors().empty());
}

// 200 frames without waiting on the GPU; the first frame with both times nonzero must come after
// frame 0 and within 20 frames, and every frame must have been submitted.
TEST_F(GpuTimerTest, FreeRunningFramesReportNonZeroGpuTimesWithoutErrors) {
    GpuTimer timer(gpu);
    RenderStats stats;
    int first_measured = -1;
    std::uint32_t submissions_before = static_cast<std::uint32_t>(device().counters().submissions);
    const int frames = 200;
    // Never waits for the GPU: only the timer's own non-blocking polls (and
    // the layer's bound on queued work) let the read-backs complete.
    for (int f = 0; f < frames; ++f) {
        timer.begin_frame(gpu);
        auto enc = device().create_command_encoder({.label = "free-frame"});
        record_timed_passes(enc, timer);
        auto [shadow, main] = timer.end_frame(gpu, enc, stats);
        stats.gpu_shadow_ms = shadow;
        stats.gpu_main_ms = main;
        submit(enc);
        if (first_measured < 0 && shadow > 0.0f && main > 0.0f) first_measured = f;
        ASSERT_TRUE(errors().empty()) << "frame " << f << ": " << errors().front().message;
    }
    EXPECT_GE(first_measured, 1) << "the first frame cannot have GPU times";
    EXPECT_LT(first_measured, 20) << "GPU times arrive within a few frames";
    EXPECT_GT(stats.gpu_shadow_ms, 0.0f);
    EXPECT_GT(stats.gpu_main_ms, 0.0f);
    EXPECT_EQ(timer.frame, std::uint64_t(frames));
    EXPECT_GE(device().counters().submissions - submissions_before, std::uint64_t(frames));
}

// Frames 0 and 1 record both passes, frames 2 to 4 only the main pass. The shadow queries of those
// later frames stay unwritten and resolve to 0, so their shadow interval is 0. Each frame is
// waited for, so frame f reports frame f - 1 exactly.
TEST_F(GpuTimerTest, AFrameWithoutShadowPassesReportsNoShadowTime) {
    GpuTimer timer(gpu);
    RenderStats stats;
    // Frames 1 and 2 draw shadows; frames 3 and 4 only the scene, as when the
    // shadow cache skips every layer.
    for (int f = 0; f < 5; ++f) {
        timer.begin_frame(gpu);
        auto enc = device().create_command_encoder();
        if (f < 2) {
            record_timed_passes(enc, timer);
        } else {
            enc.begin_render_pass({
                                      .label = "main-pass",
                                      .color_attachments = {RenderPassColorAttachment{.view = color.create_view()}},
                                      .timestamp_writes = RenderPassTimestampWrites{.query_set = timer.query_set,
                                                                                    .beginning_of_pass_write_index = 2,
                                                                                    .end_of_pass_write_index = 3},
                                  })
                .end();
        }
        auto [shadow, main] = timer.end_frame(gpu, enc, stats);
        stats.gpu_shadow_ms = shadow;
        stats.gpu_main_ms = main;
        submit(enc);
        device().poll(Maintain::Wait);
        if (f == 2) {
            EXPECT_GT(stats.gpu_shadow_ms, 0.0f) << "frame 3 shows frame 2's shadow time";
        }
    }
    // Frame 5 shows frame 4, which had no shadow pass.
    EXPECT_EQ(stats.gpu_shadow_ms, 0.0f);
    EXPECT_GT(stats.gpu_main_ms, 0.0f);
    EXPECT_TRUE(errors().empty());
}

// Whole frames through Renderer::draw, each one waited for as a presented
// frame would be: frame k shows the GPU times of frame k - 1, with a shadow
// time exactly when that frame recorded shadow passes.
TEST_F(GpuTimerTest, RendererFramesShowTheGpuTimesOfThePreviousFrame) {
    // Six frames through the renderer, three with meshes and three without, once with one eye and
    // once with two.
    for (bool two_eye : {false, true}) {
        SCOPED_TRACE(two_eye ? "two-eye" : "mono");
        make_renderer(96, 64);
        ASSERT_TRUE(renderer->timer) << "the device has timestamp queries";
        const auto cube = assets->create_mesh(engine_core::assets::MeshData::cube());
        const auto plane = assets->create_mesh(engine_core::assets::MeshData::plane(8.0f));
        engine_core::draw::RenderList scene;
        if (two_eye) scene.binocular = {0.064f, 2.0f, 0.5f};
        engine_core::draw::MeshDraw caster;
        caster.mesh = cube;
        scene.meshes.push_back(caster);
        engine_core::draw::MeshDraw ground;
        ground.mesh = plane;
        ground.model[3] = {0.0f, -0.5f, 0.0f, 1.0f};
        scene.meshes.push_back(ground);
        // Later frames without any mesh: nothing is planned for the shadow maps.
        engine_core::draw::RenderList bare;
        // bare keeps the binocular setting and one sprite, so the main pass still draws while no
        // shadow pass is planned.
        bare.binocular = scene.binocular;
        bare.sprites.push_back({});

        std::vector<RenderStats> stats;
        for (int f = 0; f < 6; ++f) {
            draw_frame(f < 3 ? scene : bare);
            stats.push_back(renderer->stats);
        }
        EXPECT_EQ(stats[0].gpu_shadow_ms, 0.0f) << "nothing measured yet";
        EXPECT_EQ(stats[0].gpu_main_ms, 0.0f);
        // Frame 0 has nothing to report yet, though it recorded shadow passes whose times frame 1
        // must show.
        EXPECT_GT(stats[0].shadow_passes, 0u) << "the cube under the sun is a caster";
        for (std::size_t k = 1; k < stats.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_GT(stats[k].gpu_main_ms, 0.0f);
            // Frame k shows a shadow time exactly when frame k - 1 recorded shadow passes.
            if (stats[k - 1].shadow_passes > 0) {
                EXPECT_GT(stats[k].gpu_shadow_ms, 0.0f);
            } else {
                EXPECT_EQ(stats[k].gpu_shadow_ms, 0.0f) << "no shadow pass in frame " << k - 1;
            }
        }
        EXPECT_EQ(stats.back().gpu_shadow_ms, 0.0f);
        EXPECT_EQ(renderer->timer->frame, 6u);
        renderer.reset();
        // The renderer and its assets are released before the next variant makes new ones.
        assets.reset();
    }
    EXPECT_TRUE(errors().empty());
}

// A frame whose plan holds a single shadow pass writes both shadow
// timestamps in that one pass, so the next frame shows its shadow time.
TEST_F(GpuTimerTest, AFrameWithASingleShadowPassIsTimed) {
    make_renderer(64, 32);
    ASSERT_TRUE(renderer->timer) << "the device has timestamp queries";
    engine_core::draw::RenderList list;
    list.light.dir = {0.0f, -1.0f, 0.0f};
    list.camera.eye = {0.0f, 5.0f, 10.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    // 25 units beside the eye: outside cascade 0 (12 units wide each way), inside cascade 1 (45).
    engine_core::draw::MeshDraw caster;
    caster.mesh = assets->create_mesh(engine_core::assets::MeshData::cube());
    caster.model[3] = {25.0f, 0.0f, 10.0f, 1.0f};
    list.meshes = {caster};
    draw_frame(list);
    EXPECT_EQ(renderer->stats.shadow_passes, 2u) << "the first frame renders both cascades";
    // Moved within cascade 1: that cascade alone is rendered again.
    list.meshes[0].model[3].x = 26.0f;
    draw_frame(list);
    ASSERT_EQ(renderer->stats.shadow_passes, 1u);
    draw_frame(list);
    EXPECT_EQ(renderer->stats.shadow_passes, 0u);
    EXPECT_GT(renderer->stats.gpu_shadow_ms, 0.0f) << "the previous frame's single pass";
    EXPECT_GT(renderer->stats.gpu_main_ms, 0.0f);
    EXPECT_TRUE(errors().empty());
}

// A device without timestamp queries (as a GL driver without
// EXT_disjoint_timer_query gives): no timer, no pass writes a timestamp, the
// statistics carry no GPU times, and the pictures are those of a timed device.
TEST_F(GpuTimerTest, ADeviceWithoutTimestampQueriesDrawsTheSamePicturesWithoutATimer) {
    // Builds the same cube-over-ground scene in whichever asset store is given, so both devices
    // draw equal content.
    auto scene_of = [&](engine_render::gpu_assets::GpuAssets& store, bool two_eye) {
        engine_core::draw::RenderList scene;
        if (two_eye) scene.binocular = {0.064f, 2.0f, 0.5f};
        engine_core::draw::MeshDraw caster;
        caster.mesh = store.create_mesh(engine_core::assets::MeshData::cube());
        scene.meshes.push_back(caster);
        engine_core::draw::MeshDraw ground;
        ground.mesh = store.create_mesh(engine_core::assets::MeshData::plane(8.0f));
        ground.model[3] = {0.0f, -0.5f, 0.0f, 1.0f};
        scene.meshes.push_back(ground);
        return scene;
    };
    // A second device from the same adapter without any feature, with its own error list, so it
    // has no timestamp queries.
    auto untimed = gpu_->adapter.request_device({.label = "untimed-device", .required_features = Features::None});
    ASSERT_TRUE(untimed.ok()) << untimed.error();
    std::vector<Error> untimed_errors;
    untimed->device.on_uncaptured_error([&](const Error& e) { untimed_errors.push_back(e); });
    Gpu plain{gpu_->instance, gpu_->adapter, untimed->device, untimed->queue};
    ASSERT_FALSE(plain.device.has_feature(Features::TimestampQuery));

    for (bool two_eye : {false, true}) {
        SCOPED_TRACE(two_eye ? "two-eye" : "mono");
        make_renderer(96, 64);
        const auto timed_scene = scene_of(*assets, two_eye);
        std::vector<std::uint8_t> timed_picture;
        // The second timed frame's picture is the reference.
        for (int f = 0; f < 2; ++f) timed_picture = draw_frame(timed_scene);

        engine_render::gpu_assets::GpuAssets store(plain.device, plain.queue);
        engine_render::Renderer untimed_renderer(plain, surface, store);
        EXPECT_FALSE(untimed_renderer.timer) << "no timer without the feature";
        const auto scene = scene_of(store, two_eye);
        Texture untimed_target = plain.device.create_texture({.label = "test-target",
                                                              .size = {96, 64, 1},
                                                              .format = TextureFormat::Rgba8Unorm,
                                                              .usage = TextureUsages::RenderAttachment |
                                                                       TextureUsages::CopySrc});
        std::vector<std::uint8_t> picture;
        // Three untimed frames: the first must render shadow passes, and no frame carries GPU
        // times.
        for (int f = 0; f < 3; ++f) {
            auto encoder = plain.device.create_command_encoder();
            untimed_renderer.draw(plain, surface, store, scene, untimed_target.create_view(), encoder);
            plain.queue.submit(encoder.finish());
            picture = engine_rhi::read_texture(plain.device, plain.queue, untimed_target);
            if (f == 0) {
                EXPECT_GT(untimed_renderer.stats.shadow_passes, 0u) << "then the shadow cache holds";
            }
            EXPECT_EQ(untimed_renderer.stats.gpu_shadow_ms, 0.0f);
            EXPECT_EQ(untimed_renderer.stats.gpu_main_ms, 0.0f);
        }
        // The pictures must match byte for byte, so leaving out the timer changes nothing drawn.
        EXPECT_EQ(picture, timed_picture) << "the same frame on both devices";
        renderer.reset();
        assets.reset();
    }
    // Waits for the untimed device's work, so any error it raises is reported before the check.
    plain.device.poll(Maintain::Wait);
    EXPECT_TRUE(untimed_errors.empty()) << untimed_errors.front().message;
    EXPECT_TRUE(errors().empty());
}
