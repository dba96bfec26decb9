// Adapters, device limits, buffers, textures, copies, mapping, queries and
// the error channel, on lavapipe under the validation layer or on llvmpipe
// through OpenGL ES.
#include <array>
#include <cstring>
#include <numeric>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "engine_rhi/testing/gpu_fixture.hpp"
#include "engine_rhi/testing/wait.hpp"

using namespace engine_rhi;
using rhi_test::GpuTest;
using rhi_test::Rgba;

// Only the order of the scores matters. Under HighPerformance a discrete GPU ranks above an
// integrated one, then a virtual GPU, then a CPU; under LowPower an integrated GPU ranks above a
// discrete one.
TEST(AdapterRanking, HighPerformancePrefersDiscreteThenIntegratedVirtualCpu) {
    auto hp = PowerPreference::HighPerformance;
    EXPECT_GT(adapter_rank(DeviceType::DiscreteGpu, hp), adapter_rank(DeviceType::IntegratedGpu, hp));
    EXPECT_GT(adapter_rank(DeviceType::IntegratedGpu, hp), adapter_rank(DeviceType::VirtualGpu, hp));
    EXPECT_GT(adapter_rank(DeviceType::VirtualGpu, hp), adapter_rank(DeviceType::Cpu, hp));
    EXPECT_GT(adapter_rank(DeviceType::IntegratedGpu, PowerPreference::LowPower),
              adapter_rank(DeviceType::DiscreteGpu, PowerPreference::LowPower));
}

// choose_surface_format takes the first sRGB entry in list order, else the first entry, else
// Undefined for an empty list. In the fourth case Rgba8UnormSrgb wins because it comes before
// Bgra8UnormSrgb, even though Rgb10a2Unorm is listed first.
TEST(SurfaceFormat, FirstSrgbFormatElseFirstFormat) {
    using F = TextureFormat;
    struct Case {
        std::vector<F> formats;
        F expected;
    } cases[] = {
        {{F::Bgra8Unorm, F::Bgra8UnormSrgb}, F::Bgra8UnormSrgb},
        {{F::Bgra8UnormSrgb, F::Bgra8Unorm}, F::Bgra8UnormSrgb},
        {{F::Rgba8Unorm, F::Bgra8Unorm}, F::Rgba8Unorm},
        {{F::Rgb10a2Unorm, F::Rgba8UnormSrgb, F::Bgra8UnormSrgb}, F::Rgba8UnormSrgb},
        {{}, F::Undefined},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_surface_format(c.formats), c.expected);
}

// Limits{} holds the defaults a device asks for. fits_within checks them against what is available
// and, when given a string pointer, writes the name of the failing field there. A maximum fails
// when the default is larger than the one available, which happens here against 4096 but not
// 16384. A minimum alignment fails when the default is smaller: 256 passes against 64 and fails
// against 512.
TEST(LimitsCheck, NamesTheFirstLimitOutOfReach) {
    Limits available;
    available.max_texture_dimension_2d = 4096;
    available.min_uniform_buffer_offset_alignment = 64;
    std::string failing;
    EXPECT_FALSE(Limits{}.fits_within(available, &failing));
    EXPECT_EQ(failing, "max_texture_dimension_2d");
    available.max_texture_dimension_2d = 16384;
    EXPECT_TRUE(Limits{}.fits_within(available));  // alignment 256 is coarser than 64: fine
    available.min_uniform_buffer_offset_alignment = 512;
    EXPECT_FALSE(Limits{}.fits_within(available, &failing));
    EXPECT_EQ(failing, "min_uniform_buffer_offset_alignment");
}

TEST_F(GpuTest, SoftwareAdapterAndDeviceWithWebGpuDefaultLimits) {
    AdapterInfo info = gpu_->adapter.get_info();
    EXPECT_EQ(info.device_type, DeviceType::Cpu);
    EXPECT_NE(info.name.find("llvmpipe"), std::string::npos) << info.name;
    // The device enforces the defaults, whatever the hardware offers.
    EXPECT_EQ(device().limits().min_uniform_buffer_offset_alignment, 256u);
    EXPECT_EQ(device().limits().max_texture_dimension_2d, 8192u);
    // The adapter's own limits must cover every default, or no device with those defaults could
    // have been requested, as the next test shows.
    EXPECT_TRUE(Limits{}.fits_within(gpu_->adapter.limits()));
    EXPECT_TRUE(device().has_feature(Features::TimestampQuery));
    // The timestamp feature is on for this device, and the queue reports a positive period for
    // scaling resolved timestamp values.
    EXPECT_GT(queue().get_timestamp_period(), 0.0f);
    EXPECT_EQ(device().label(), "test-device");
}

// Twice the adapter's own maximum is out of reach whatever the adapter offers. The request then
// fails with an error that names the field, the same way fits_within does.
TEST_F(GpuTest, RequestDeviceRefusesLimitsBeyondTheAdapter) {
    Limits big;
    big.max_texture_dimension_2d = gpu_->adapter.limits().max_texture_dimension_2d * 2;
    auto r = gpu_->adapter.request_device({.label = "too-big", .required_limits = big});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("max_texture_dimension_2d"), std::string::npos);
}

TEST_F(GpuTest, ClearedTargetReadsBackItsColour) {
    struct Case {
        Color clear;
        Rgba expected;
    } cases[] = {
        {{1.0, 0.0, 0.0, 1.0}, {255, 0, 0, 255}},
        {{0.0, 0.5, 1.0, 0.25}, {0, 128, 255, 64}},
    };
    for (const auto& c : cases) {
        // Each case gets a new 5 x 3 target, so one case's clear colour can never show up in the
        // next. All 15 texels are then checked.
        Texture target = make_target(5, 3);
        auto enc = device().create_command_encoder({.label = "clear-encoder"});
        auto pass = enc.begin_render_pass({
            .label = "clear-pass",
            .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .clear_value = c.clear}},
        });
        pass.end();
        submit(enc);
        auto pixels = read_texture(target);
        for (std::uint32_t y = 0; y < 3; ++y)
            for (std::uint32_t x = 0; x < 5; ++x) EXPECT_TRUE(near(rhi_test::texel(pixels, 5, x, y), c.expected, 1));
    }
    EXPECT_TRUE(errors().empty());
}

// Neither resource is ever written, yet every byte read back must be zero: the 64 bytes of the
// buffer and the 3 * 2 * 4 = 24 bytes of the RGBA8 texture.
TEST_F(GpuTest, NewResourcesStartZeroed) {
    Buffer b = device().create_buffer({.label = "zeroed", .size = 64, .usage = BufferUsages::CopySrc});
    auto bytes = read_buffer(b);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(64, 0));
    Texture t = make_target(3, 2);
    auto pixels = read_texture(t);
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(3 * 2 * 4, 0));
}

// iota fills words with 100 through 115: 16 four-byte words, which is why the buffer size is 64.
TEST_F(GpuTest, WriteBufferAndCreateBufferInitReachTheGpuInOrder) {
    std::vector<std::uint32_t> init(16);
    std::iota(init.begin(), init.end(), 100u);
    Buffer b = device().create_buffer_init(
        {.label = "init-buffer", .contents = as_bytes(init), .usage = BufferUsages::CopySrc | BufferUsages::CopyDst});
    EXPECT_EQ(b.size(), 64u);
    // Two writes to the same range before one submission: the later one wins.
    std::array<std::uint32_t, 2> first{1, 2}, second{7, 8};
    // A byte offset of 8 is word index 2, so both writes land on words 2 and 3 and the expected
    // vector changes only there.
    queue().write_buffer(b, 8, as_bytes(first));
    queue().write_buffer(b, 8, as_bytes(second));
    auto bytes = read_buffer(b);
    std::vector<std::uint32_t> words(16);
    std::memcpy(words.data(), bytes.data(), 64);
    auto expected = init;
    expected[2] = 7;
    expected[3] = 8;
    EXPECT_EQ(words, expected);

    // Empty contents still give a valid buffer of size zero and raise no error, so a mesh with no
    // indices can use the same creation path.
    Buffer empty = device().create_buffer_init({.label = "mesh-indices", .contents = {}, .usage = BufferUsages::Index});
    EXPECT_TRUE(empty.is_valid());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(GpuTest, BufferMappedAtCreationTakesItsContentAtUnmap) {
    Buffer b = device().create_buffer(
        {.label = "mapped", .size = 16, .usage = BufferUsages::Vertex | BufferUsages::CopySrc, .mapped_at_creation = true});
    // With mapped_at_creation the buffer starts out Mapped, so the CPU can fill it before any GPU
    // use. Copies only see that content after unmap.
    EXPECT_EQ(b.map_state(), MapState::Mapped);
    auto range = b.get_mapped_range_mut();
    ASSERT_EQ(range.size(), 16u);
    // Byte i holds i * 3, which is 0 through 45, so a stray offset or a lost write shows up as a
    // mismatch at a particular index.
    for (std::size_t i = 0; i < 16; ++i) range[i] = std::byte(i * 3);
    b.unmap();
    EXPECT_EQ(b.map_state(), MapState::Unmapped);
    // Once unmapped, asking for the mapped range gives an empty span and a validation error. The
    // error is cleared so the checks that follow start from an empty list.
    EXPECT_TRUE(b.get_mapped_range().empty());
    EXPECT_TRUE(has_error("get_mapped_range \"mapped\": the buffer is not mapped"));
    clear_errors();
    auto out = read_buffer(b);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i * 3);
}

// The source holds the bytes 0 through 255. Copying 32 bytes from source offset 32 to destination
// offset 16 puts 32 at dst[16] and 63 at dst[47], which gives the formula i - 16 + 32. Every other
// destination byte stays zero.
TEST_F(GpuTest, BufferToBufferCopyMovesTheRange) {
    std::vector<std::uint8_t> src_bytes(256);
    std::iota(src_bytes.begin(), src_bytes.end(), 0);
    Buffer src = device().create_buffer_init(
        {.label = "copy-src", .contents = as_bytes(src_bytes), .usage = BufferUsages::CopySrc});
    Buffer dst = device().create_buffer({.label = "copy-dst", .size = 64, .usage = BufferUsages::CopyDst | BufferUsages::CopySrc});
    auto enc = device().create_command_encoder();
    enc.copy_buffer_to_buffer(src, 32, dst, 16, 32);
    submit(enc);
    auto out = read_buffer(dst);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], (i >= 16 && i < 48) ? i - 16 + 32 : 0) << i;
}

TEST_F(GpuTest, MapAsyncCompletesOnlyThroughPolling) {
    std::vector<std::uint32_t> data{11, 22, 33, 44};
    Buffer src = device().create_buffer_init({.label = "src", .contents = as_bytes(data), .usage = BufferUsages::CopySrc});
    Buffer rb = device().create_buffer(
        {.label = "timestamps-readback", .size = 16, .usage = BufferUsages::MapRead | BufferUsages::CopyDst});
    auto enc = device().create_command_encoder();
    enc.copy_buffer_to_buffer(src, 0, rb, 0, 16);
    submit(enc);

    int calls = 0;
    // status starts as Aborted, so a Success reading can only come from the callback.
    MapAsyncStatus status = MapAsyncStatus::Aborted;
    rb.map_async(MapMode::Read, [&](MapAsyncStatus s) {
        ++calls;
        status = s;
    });
    EXPECT_EQ(rb.map_state(), MapState::Pending);
    // map_async only queues the request and the state stays Pending. The callback needs a poll to
    // run.
    EXPECT_EQ(calls, 0) << "the callback runs inside a poll, not inside map_async";
    // Non-blocking polls until the GPU is done.
    rhi_test::wait_until([&] {
        device().poll(Maintain::Poll);
        return calls != 0;
    });
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(status, MapAsyncStatus::Success);
    EXPECT_EQ(rb.map_state(), MapState::Mapped);
    auto range = rb.get_mapped_range();
    ASSERT_EQ(range.size(), 16u);
    std::uint32_t got[4];
    std::memcpy(got, range.data(), 16);
    EXPECT_EQ(std::vector<std::uint32_t>(got, got + 4), data);
    // After unmap and one more poll, calls is still 1: a request that has completed never fires
    // again.
    rb.unmap();
    EXPECT_EQ(rb.map_state(), MapState::Unmapped);
    device().poll();
    EXPECT_EQ(calls, 1);

    // Unmapping a pending request aborts it.
    rb.map_async(MapMode::Read, [&](MapAsyncStatus s) {
        ++calls;
        status = s;
    });
    // Unmapping while the request is still Pending runs its callback straight away with Aborted.
    // The count reaches 2 with no poll in between.
    rb.unmap();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(status, MapAsyncStatus::Aborted);
    EXPECT_TRUE(errors().empty());
}

TEST_F(GpuTest, SubmittingWorkOnAMappedBufferIsRejected) {
    Buffer src = device().create_buffer({.label = "src", .size = 16, .usage = BufferUsages::CopySrc});
    Buffer rb = device().create_buffer(
        {.label = "mapped-readback", .size = 16, .usage = BufferUsages::MapRead | BufferUsages::CopyDst});
    bool done = false;
    rb.map_async(MapMode::Read, [&](MapAsyncStatus) { done = true; });
    // Maintain::Wait blocks until the map completes, so done is set without a polling loop.
    device().poll(Maintain::Wait);
    ASSERT_TRUE(done);
    auto enc = device().create_command_encoder({.label = "late-copy"});
    enc.copy_buffer_to_buffer(src, 0, rb, 0, 16);
    // The copy names a buffer that is still mapped, so the submission is refused and the error
    // carries the buffer's label.
    submit(enc);
    EXPECT_TRUE(has_error("mapped-readback"));
    rb.unmap();
}

TEST_F(GpuTest, WriteTextureWithPaddedRowsRoundTrips) {
    // Texel (x, y) has the byte value y * 100 + x. The 0xEE bytes fill each row's padding, so
    // reading with the wrong row stride would bring 0xEE or a shifted row into the result.
    const std::uint32_t w = 3, h = 2, bpr = 16;  // 12 bytes of texels, 4 of padding per row
    std::vector<std::uint8_t> data(bpr * h, 0xEE);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w * 4; ++x) data[y * bpr + x] = static_cast<std::uint8_t>(y * 100 + x);
    Texture t = device().create_texture({.label = "texture",
                                         .size = {w, h, 1},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsages::CopyDst | TextureUsages::CopySrc});
    queue().write_texture({.texture = t}, as_bytes(data), {.offset = 0, .bytes_per_row = bpr, .rows_per_image = h},
                          {w, h, 1});
    // The read-back rows are packed tightly at w * 4 = 12 bytes each, while the source rows are 16
    // bytes apart.
    auto out = read_texture(t);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w * 4; ++x) EXPECT_EQ(out[y * w * 4 + x], data[y * bpr + x]);
}

TEST_F(GpuTest, TimestampsResolveNonDecreasingAndUnwrittenQueriesToZero) {
    // There are five queries: the two passes write indices 0/1 and 2/3, and index 4 is left
    // unwritten. Resolving them needs 5 * 8 = 40 bytes, one 64-bit value each.
    QuerySet qs = device().create_query_set({.label = "frame-timestamps", .type = QueryType::Timestamp, .count = 5});
    Buffer resolve = device().create_buffer(
        {.label = "timestamps-resolve", .size = 40, .usage = BufferUsages::QueryResolve | BufferUsages::CopySrc});
    Texture target = make_target(64, 64);
    auto enc = device().create_command_encoder();
    for (std::uint32_t pass_index = 0; pass_index < 2; ++pass_index) {
        auto pass = enc.begin_render_pass({
            .label = "timed-pass",
            .color_attachments = {RenderPassColorAttachment{.view = target.create_view()}},
            .timestamp_writes = RenderPassTimestampWrites{.query_set = qs,
                                                          .beginning_of_pass_write_index = 2 * pass_index,
                                                          .end_of_pass_write_index = 2 * pass_index + 1},
        });
        pass.end();
    }
    // All five queries are resolved into the buffer, including the one never written.
    enc.resolve_query_set(qs, 0, 5, resolve, 0);
    submit(enc);
    auto bytes = read_buffer(resolve);
    std::uint64_t t[5];
    std::memcpy(t, bytes.data(), 40);
    // t[0] above zero shows a real timestamp was written. The values must then never decrease
    // across the begin and end of both passes.
    EXPECT_GT(t[0], 0u);
    for (int i = 1; i < 4; ++i) EXPECT_LE(t[i - 1], t[i]) << i;
    EXPECT_EQ(t[4], 0u) << "query 4 was never written";
    EXPECT_TRUE(errors().empty());
}

TEST(Timestamps, SwitchedOffForTheRunTheAdapterOffersNone) {
    // The variable is set only around this one call and removed right after, so later devices in
    // the same process, such as the one at the end of this test, see timestamps again.
    setenv("QV_GPU_TIMESTAMPS", "off", 1);
    auto r = create_headless_gpu({}, true);
    unsetenv("QV_GPU_TIMESTAMPS");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(any(r->adapter.features() & Features::TimestampQuery));
    EXPECT_FALSE(r->device.has_feature(Features::TimestampQuery));
    std::vector<Error> errors;
    // This device is made here rather than by GpuTest, so its errors go to a handler of its own.
    r->device.on_uncaptured_error([&](const Error& e) { errors.push_back(e); });
    // Without the feature, creating a timestamp query set gives an invalid handle and exactly one
    // error that names the missing feature.
    QuerySet q = r->device.create_query_set({.label = "frame-timestamps", .type = QueryType::Timestamp, .count = 2});
    EXPECT_FALSE(q.is_valid());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("without TimestampQuery"), std::string::npos) << errors[0].message;

    // Without the switch the same adapter has them (lavapipe and llvmpipe both do).
    auto with = create_headless_gpu({}, true);
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_TRUE(with->device.has_feature(Features::TimestampQuery));
}

TEST_F(GpuTest, ErrorsAreLoggedOnTheEngineRhiLogger) {
    // As the client does: the logger is registered before the layer uses it.
    auto logger = spdlog::get("engine_rhi");
    // spdlog::get returns null when no logger has that name. stderr_color_mt then creates one and
    // registers it under the name.
    if (!logger) logger = spdlog::stderr_color_mt("engine_rhi");
    // The ring buffer holds up to 8 entries. It is attached only for the one create_texture call
    // and taken off right after, so last_raw sees only that call's output.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    logger->sinks().push_back(sink);
    // A texture of size 0 x 0 is refused. That must produce exactly one err-level line naming the
    // call and the label.
    device().create_texture({.label = "font-atlas", .size = {0, 0, 1}, .format = TextureFormat::Rgba8UnormSrgb,
                             .usage = TextureUsages::TextureBinding});
    logger->sinks().pop_back();
    auto lines = sink->last_raw();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    std::string text(lines[0].payload.data(), lines[0].payload.size());
    EXPECT_NE(text.find("create_texture \"font-atlas\""), std::string::npos) << text;
}

TEST_F(GpuTest, ReleasedObjectsLiveUntilTheGpuHasFinishedWithThem) {
    // memory_blocks_live goes up by one for each of the two 40 MiB buffers, 40u << 20 bytes each,
    // which this test treats as getting blocks of their own.
    DeviceCounters start = device().counters();
    {
        // Larger than half a block: an allocation of its own, freed visibly.
        Buffer big = device().create_buffer(
            {.label = "big", .size = 40u << 20, .usage = BufferUsages::CopySrc | BufferUsages::CopyDst});
        Buffer dst = device().create_buffer({.label = "dst", .size = 40u << 20, .usage = BufferUsages::CopyDst});
        EXPECT_EQ(device().counters().memory_blocks_live, start.memory_blocks_live + 2);
        auto enc = device().create_command_encoder();
        enc.copy_buffer_to_buffer(big, 0, dst, 0, 40u << 20);
        submit(enc);
        // The handles go now; the copy may still be running.
    }
    // The handles are gone by now, but the copy may still be using the buffers. Waiting lets the
    // device finish and free their blocks, and the count must then return to where it started.
    device().poll(Maintain::Wait);
    EXPECT_EQ(device().counters().memory_blocks_live, start.memory_blocks_live);
    EXPECT_TRUE(errors().empty());
}

TEST_F(GpuTest, InvalidTexturesAreReportedWithTheirLabelAndIgnoredAfterwards) {
    struct Case {
        Extent3d size;
        const char* fragment;
    } cases[] = {
        {{0, 4, 1}, "0x4"},
        {{4, 0, 1}, "4x0"},
        {{8193, 16, 1}, "8193x16"},
    };
    // The cases are a zero width, a zero height and a width of 8193, one past the 8192 maximum
    // checked in the default-limits test. Each message must name the call, the label and the
    // requested W x H.
    for (const auto& c : cases) {
        clear_errors();
        Texture t = device().create_texture({.label = "texture",
                                             .size = c.size,
                                             .format = TextureFormat::Rgba8UnormSrgb,
                                             .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_NE(errors()[0].message.find("create_texture \"texture\""), std::string::npos) << errors()[0].message;
        EXPECT_NE(errors()[0].message.find(c.fragment), std::string::npos) << errors()[0].message;
        EXPECT_EQ(errors()[0].type, ErrorType::Validation);
        // The handle tests true but is not valid: an invalid object still comes back as a usable
        // handle.
        EXPECT_TRUE(t);
        EXPECT_FALSE(t.is_valid());
        // Later calls accept the invalid object silently.
        TextureView v = t.create_view();
        EXPECT_FALSE(v.is_valid());
        std::vector<std::uint8_t> px(16, 255);
        // For the zero-width case bytes_per_row is 0. The write targets an invalid texture and
        // adds no report, so the count stays at 1.
        queue().write_texture({.texture = t}, as_bytes(px), {.bytes_per_row = 4 * c.size.width}, c.size);
        EXPECT_EQ(errors().size(), 1u);
    }
    // The device still works.
    clear_errors();
    Texture ok = make_target(2, 2);
    EXPECT_TRUE(ok.is_valid());
    EXPECT_TRUE(errors().empty());
}

TEST_F(GpuTest, ShortPixelUploadIsRejectedAndTheTextureKeepsItsContent) {
    Texture t = device().create_texture({.label = "plugin-texture",
                                         .size = {4, 4, 1},
                                         .format = TextureFormat::Rgba8UnormSrgb,
                                         .usage = TextureUsages::CopyDst | TextureUsages::CopySrc});
    // A 4 x 4 RGBA8 upload needs 4 * 4 * 4 = 64 bytes. One byte short is refused with the byte
    // count in the message, and the texture keeps its zeroed content.
    std::vector<std::uint8_t> px(4 * 4 * 4 - 1, 200);
    queue().write_texture({.texture = t}, as_bytes(px), {.bytes_per_row = 16, .rows_per_image = 4}, {4, 4, 1});
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_NE(errors()[0].message.find("plugin-texture"), std::string::npos);
    EXPECT_NE(errors()[0].message.find("63 bytes"), std::string::npos) << errors()[0].message;
    EXPECT_EQ(read_texture(t), std::vector<std::uint8_t>(64, 0));
}

TEST_F(GpuTest, InvalidBuffersAndBadWritesAreReported) {
    // This size is 4 bytes more than 256 MiB and the buffer comes back invalid. The next buffer
    // fails because MapRead is combined with Vertex usage.
    Buffer huge = device().create_buffer({.label = "huge", .size = (256ull << 20) + 4, .usage = BufferUsages::Vertex});
    EXPECT_FALSE(huge.is_valid());
    EXPECT_TRUE(has_error("create_buffer \"huge\""));
    Buffer map_vertex = device().create_buffer(
        {.label = "map-vertex", .size = 16, .usage = BufferUsages::MapRead | BufferUsages::Vertex});
    EXPECT_FALSE(map_vertex.is_valid());
    Buffer small = device().create_buffer({.label = "small", .size = 16, .usage = BufferUsages::CopyDst});
    std::vector<std::uint8_t> data(32, 1);
    clear_errors();
    // 32 bytes do not fit in the 16-byte buffer, so the write is refused under the buffer's label.
    queue().write_buffer(small, 0, as_bytes(data));
    EXPECT_TRUE(has_error("write_buffer \"small\""));
    clear_errors();
    // Four bytes at offset 2 are refused because the offset is not a multiple of 4.
    queue().write_buffer(small, 2, std::span(as_bytes(data)).subspan(0, 4));
    EXPECT_TRUE(has_error("multiples of 4"));
}

TEST_F(GpuTest, SteadyFramesCreateNoObjectsAndNoAllocations) {
    Texture target = make_target(32, 32);
    TextureView view = target.create_view();
    Buffer uniforms = device().create_buffer(
        {.label = "globals", .size = 736, .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
    std::vector<std::uint8_t> data(736, 3);
    auto frame = [&] {
        queue().write_buffer(uniforms, 0, as_bytes(data));
        auto enc = device().create_command_encoder();
        auto pass = enc.begin_render_pass(
            {.label = "main-pass", .color_attachments = {RenderPassColorAttachment{.view = view}}});
        pass.end();
        submit(enc);
        // A window's surface holds the CPU to two frames ahead; headless, wait.
        device().poll(Maintain::Wait);
    };
    // Eight warm-up frames first, so that anything a first frame creates already exists before the
    // counters are taken.
    for (int i = 0; i < 8; ++i) frame();
    device().poll(Maintain::Wait);
    DeviceCounters before = device().counters();
    // Across the 50 frames the uniform write, the encoder and the pass must not create any object
    // or any device memory allocation.
    for (int i = 0; i < 50; ++i) frame();
    device().poll(Maintain::Wait);
    DeviceCounters after = device().counters();
    EXPECT_EQ(after.objects_created, before.objects_created);
    EXPECT_EQ(after.memory_allocations, before.memory_allocations);
    // Exactly one submission per frame, so the queued write_buffer is not counted as a submission
    // of its own.
    EXPECT_EQ(after.submissions, before.submissions + 50);
}

TEST_F(GpuTest, ManySmallBuffersShareFewDeviceAllocations) {
    DeviceCounters before = device().counters();
    std::vector<Buffer> meshes;
    // Each buffer is 32 * 24 = 768 bytes, and 2000 of them must come from at most two new device
    // allocations, so they share memory blocks.
    std::vector<std::uint8_t> vertices(32 * 24, 1);
    for (int i = 0; i < 2000; ++i)
        meshes.push_back(device().create_buffer_init(
            {.label = "mesh-vertices", .contents = as_bytes(vertices), .usage = BufferUsages::Vertex}));
    DeviceCounters after = device().counters();
    EXPECT_LE(after.memory_allocations - before.memory_allocations, 2u);
    meshes.clear();
    // Dropping the handles and waiting lets the device release all 2000 without reporting an
    // error.
    device().poll(Maintain::Wait);
    EXPECT_TRUE(errors().empty());
}
