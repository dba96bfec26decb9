// Renderer::draw on both back ends (lavapipe, llvmpipe) with a busy frame: 10,000 mesh draws over 100
// meshes and 10 textures (opaque, cutout and blended mixed), 500 world
// sprites, 200 particles, 4 fires and 2,000 UI glyphs, in mono and two-eye
// mode. Reports the renderer's own CPU times (plan_ms + encode_ms, and
// draw's processor time on its thread), the submission's (on GL the recorded
// commands reach the driver there), the GPU time of the main pass, heap
// allocations inside draw (the driver's included), and GPU objects and device
// allocations made per steady frame.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_core/testing/alloc_counter.hpp"
#include "engine_render/frame_cameras.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "bench_gpu.hpp"

namespace {

using engine_core::assets::MeshData;
using engine_core::draw::RenderList;
using namespace engine_render;

// Size of the offscreen target and the surface config, and the aspect given to frame_cameras.
constexpr std::uint32_t W = 1280, H = 720;

// This thread's processor time: unlike plan_ms and encode_ms (wall clock), it
// leaves out the time other processes hold the core.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Seconds and nanoseconds are joined into one millisecond value, e.g. 2 s and 500,000 ns give
    // 2000.5 ms.
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Owns everything one draw benchmark needs: device, asset store, renderer, an offscreen colour
// target and the scene's RenderList. ok becomes true only on the constructor's last line, so any
// early return leaves it false and the benchmarks skip.
struct Bench {
    engine_rhi::Gpu gpu;
    engine_rhi::Surface surface;
    // GpuAssets and Renderer need the device first, so they are optional and emplaced only after
    // the device check; assets must come first because the renderer is built from it.
    std::optional<gpu_assets::GpuAssets> assets;
    std::optional<Renderer> renderer;
    engine_rhi::Texture target;
    // draw renders into this view of a texture with the surface's format and size, so no window is
    // needed.
    engine_rhi::TextureView view;
    RenderList list;
    bool ok = false;

    double submit_ms = 0.0;      // of the last frame
    double draw_cpu_ms = 0.0;    // this thread's processor time inside draw, of the last frame

    explicit Bench(engine_rhi::Backends backend = engine_rhi::Backends::Vulkan) {
        // Timestamp queries are asked for so the renderer can time the main pass on the GPU;
        // make_bench_gpu keeps only the features the adapter offers.
        gpu = render_bench::make_bench_gpu(engine_rhi::Features::TimestampQuery, backend);
        if (!gpu.device) return;
        // Only the surface's config is filled in; the renderer and the target below both take
        // their format and size from it.
        surface.config.format = engine_rhi::TextureFormat::Rgba8UnormSrgb;
        surface.config.width = W;
        surface.config.height = H;
        assets.emplace(gpu.device, gpu.queue);
        renderer.emplace(gpu, surface, *assets);
        target = gpu.device.create_texture({.label = "bench-target",
                                            .size = {W, H, 1},
                                            .format = surface.config.format,
                                            .usage = engine_rhi::TextureUsages::RenderAttachment});
        view = target.create_view();
        build_scene();
        ok = true;
    }

    void build_scene() {
        std::vector<engine_core::assets::MeshId> meshes;
        // 100 meshes cycling four shapes, with tessellation varied by i; for example i = 5 gives
        // sphere(6 + 0, 8 + 5, 0.5f), a 6 by 13 sphere.
        for (unsigned i = 0; i < 100; ++i) {
            switch (i % 4) {
                case 0: meshes.push_back(assets->create_mesh(MeshData::cube())); break;
                case 1: meshes.push_back(assets->create_mesh(MeshData::sphere(6 + i % 5, 8 + i % 7, 0.5f))); break;
                case 2: meshes.push_back(assets->create_mesh(MeshData::cylinder(8 + i % 9, 0.4f, 1.0f))); break;
                default: meshes.push_back(assets->create_mesh(MeshData::cone(6 + i % 11, 0.5f, 1.0f))); break;
            }
        }
        std::vector<engine_core::assets::TextureId> textures;
        for (std::uint8_t i = 0; i < 10; ++i) {
            // Each texture is one flat grey of 40 + 20 * i (i = 9 gives 220); the loop below
            // zeroes the alpha byte of every second pixel.
            std::vector<std::uint8_t> px(16 * 16 * 4, std::uint8_t(40 + 20 * i));
            for (std::size_t p = 3; p < px.size(); p += 8) px[p] = 0;  // holes for the cutout draws
            textures.push_back(assets->create_texture_rgba(16, 16, px));
        }
        list.camera.eye = {0.0f, 12.0f, 30.0f};
        list.camera.target = {0.0f, 0.0f, -20.0f};
        // Draws spread over meshes with i * 37 % 100 and textures with i * 13 % 10; i = 1234 lands
        // at x = -16, y = 2, z = -6. One in seven is cutout and one in eleven half transparent,
        // and i = 0 and 77 are both.
        for (int i = 0; i < 10000; ++i) {
            engine_core::draw::MeshDraw d;
            d.mesh = meshes[std::size_t(i * 37 % 100)];
            d.texture = textures[std::size_t(i * 13 % 10)];
            d.model[3] = {float(i % 100) - 50.0f, float((i / 100) % 5), -float(i / 500) * 3.0f, 1.0f};
            if (i % 7 == 0) d.cutout = true;
            if (i % 11 == 0) d.color.a = 0.5f;
            list.meshes.push_back(d);
        }
        for (int i = 0; i < 500; ++i) {
            engine_core::draw::SpriteDraw s;
            s.pos = {float(i % 25) - 12.0f, float(i / 25) - 10.0f};
            s.size = {0.8f, 0.8f};
            // One sprite in three keeps the default texture; the rest take texture i / 50, so 0
            // through 9.
            if (i % 3 != 0) s.texture = textures[std::size_t(i / 50)];
            list.sprites.push_back(s);
        }
        for (int i = 0; i < 200; ++i) {
            engine_core::draw::Particle p;
            p.pos = {float(i % 20) - 10.0f, 2.0f + float(i / 20), 0.0f};
            p.size = 0.2f;
            // One particle in three is additive.
            p.additive = i % 3 == 0;
            list.particles.push_back(p);
        }
        // Four fires at x = -6, -2, 2 and 6.
        for (int i = 0; i < 4; ++i) list.fires.push_back({{float(i) * 4.0f - 6.0f, 0.0f, 2.0f}, 0.8f, 1.0f});
        for (int i = 0; i < 8; ++i) {
            engine_core::draw::PointLight l;
            // Eight lights spaced 10 apart, from x = -40 to x = 30.
            l.pos = {float(i) * 10.0f - 40.0f, 3.0f, -10.0f};
            l.radius = 12.0f;
            l.intensity = 1.0f;
            list.point_lights.push_back(l);
        }
        // 100 texts of 20 visible characters: 2,000 glyphs.
        for (int i = 0; i < 100; ++i)
            list.texts.push_back({"Quorvane frame 12345", 10.0f, 10.0f + 7.0f * float(i), {1, 1, 1, 1}, 1.0f});
    }

    // One frame: draw (measured by the caller), submit, and wait as a
    // presented frame would before the next one.
    std::size_t frame() {
        // A fresh encoder each frame, since finish() consumes it below.
        auto encoder = gpu.device.create_command_encoder();
        std::size_t allocs = 0;
        {
            // Processor time and heap allocations are taken around draw alone; encoder finish,
            // submit and wait fall outside both.
            const double cpu0 = thread_cpu_ms();
            engine_core::testing::AllocationScope scope;
            renderer->draw(gpu, surface, *assets, list, view, encoder);
            allocs = scope.count();
            draw_cpu_ms = thread_cpu_ms() - cpu0;
        }
        auto cb = encoder.finish();
        const auto t0 = std::chrono::steady_clock::now();
        // Submission is timed by wall clock, separately from draw.
        gpu.queue.submit(cb);
        submit_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Waiting here keeps one frame's GPU work from overlapping the next frame's draw.
        gpu.device.poll(engine_rhi::Maintain::Wait);
        return allocs;
    }
};

glm::mat4 cull_view_proj(const RenderList& list) {
    // Uses the list's binocular setting, so the culling matrix matches the mode the list is in.
    return frame_cameras(list.camera, list.binocular, float(W), float(H)).cull_view_proj;
}

// Builds a fresh Bench on the given back end, warms it up, then runs timed frames and reports
// per-frame averages of the renderer's stats and of this file's own measures.
void run(benchmark::State& state, engine_rhi::Backends backend, bool two_eye, bool timer = true) {
    Bench b(backend);
    if (!b.ok) {
        state.SkipWithError("no device on this back end");
        return;
    }
    // Resetting the renderer's timer lets the WithoutTimer variants show what GPU timing costs.
    if (!timer) b.renderer->timer.reset();
    // A zero vector keeps mono rendering; the non-zero one turns on two-eye mode.
    b.list.binocular = two_eye ? glm::vec3(0.064f, 20.0f, 0.5f) : glm::vec3(0.0f);
    // Warm-up frames stay out of every counter, so one-time growth and pipeline creation do not
    // count as steady frames.
    for (int i = 0; i < 10; ++i) b.frame();  // growth, pipelines warm, shadow cache filled
    double plan = 0.0, encode = 0.0, submit = 0.0, gpu_main = 0.0, allocs = 0.0, draw_cpu = 0.0;
    std::int64_t frames = 0;
    // Device counters before and after the loop give objects and memory allocations per timed
    // frame.
    const engine_rhi::DeviceCounters before = b.gpu.device.counters();
    // Every thread's CPU: the software drivers rasterise on their own threads.
    auto process_cpu_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    const double cpu_start = process_cpu_ms();
    // Each frame adds the last draw's stats to the running sums, which are divided by the frame
    // count afterwards.
    for (auto _ : state) {
        allocs += double(b.frame());
        plan += b.renderer->stats.plan_ms;
        encode += b.renderer->stats.encode_ms;
        submit += b.submit_ms;
        draw_cpu += b.draw_cpu_ms;
        gpu_main += b.renderer->stats.gpu_main_ms;
        ++frames;
    }
    const double cpu_all = process_cpu_ms() - cpu_start;
    const engine_rhi::DeviceCounters after = b.gpu.device.counters();
    const double n = double(frames);
    // Process time counts the driver's rasterising threads too, so it can exceed a frame's wall
    // time.
    state.counters["process_cpu_ms"] = cpu_all / n;
    state.counters["plan_ms"] = plan / n;
    state.counters["encode_ms"] = encode / n;
    state.counters["cpu_ms"] = (plan + encode) / n;
    state.counters["draw_thread_cpu_ms"] = draw_cpu / n;
    state.counters["submit_ms"] = submit / n;
    state.counters["cpu_with_submit_ms"] = (plan + encode + submit) / n;
    state.counters["gpu_main_ms"] = gpu_main / n;
    state.counters["allocs_per_frame"] = allocs / n;
    state.counters["gpu_objects_per_frame"] = double(after.objects_created - before.objects_created) / n;
    state.counters["device_allocs_per_frame"] = double(after.memory_allocations - before.memory_allocations) / n;
    // These three are the last frame's values, not averages; the scene is the same every frame.
    state.counters["draw_calls"] = b.renderer->stats.draw_calls;
    state.counters["instances"] = b.renderer->stats.instances;
    state.counters["shadow_passes"] = b.renderer->stats.shadow_passes;
}

// The planner's share of plan_ms on the same scene.
void BM_PlanOnly(benchmark::State& state) {
    // Default Bench: the Vulkan back end.
    Bench b;
    if (!b.ok) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    for (int i = 0; i < 10; ++i) b.frame();
    // Cascades are computed once, outside the timing, since camera and light do not move.
    const auto cascades = sun_cascades(b.list.camera.eye, b.list.light.dir);
    for (auto _ : state) {
        // Plans with the first max_point_lights entries of the list's point lights.
        const auto& plan = b.renderer->plan_mesh_passes(*b.assets, b.list, cull_view_proj(b.list), cascades,
                                                        {b.list.point_lights.data(), max_point_lights});
        benchmark::DoNotOptimize(&plan);
    }
}

// The UI layout's share: 2,000 glyphs through the font, and the upload of the
// frame's 10,000 mesh instances.
void BM_UiLayoutOnly(benchmark::State& state) {
    Bench b;
    if (!b.ok) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    for (int i = 0; i < 10; ++i) b.frame();
    for (auto _ : state) {
        // Re-lays out all 100 texts into the renderer's own ui_list, clearing it first so it never
        // grows.
        b.renderer->ui_list.clear();
        for (const auto& t : b.list.texts) b.renderer->font.layout_text(t, b.renderer->ui_list);
        benchmark::DoNotOptimize(b.renderer->ui_list.data());
    }
}

void BM_InstanceUploadOnly(benchmark::State& state) {
    Bench b;
    if (!b.ok) {
        state.SkipWithError("no lavapipe device");
        return;
    }
    for (int i = 0; i < 10; ++i) b.frame();
    // The instances planned by the last warm-up frame; nothing in the loop re-plans, so they stay
    // the same.
    const auto& inst = b.renderer->plan.instances;
    for (auto _ : state) {
        // Only write_buffer is timed; the empty submit and wait are paused and run each iteration
        // so queued staging does not build up.
        b.gpu.queue.write_buffer(b.renderer->mesh_instances.buffer, 0,
                                 std::as_bytes(std::span<const MeshInstance>(inst.data(), inst.size())));
        state.PauseTiming();
        b.gpu.queue.submit(b.gpu.device.create_command_encoder().finish());
        b.gpu.device.poll(engine_rhi::Maintain::Wait);
        state.ResumeTiming();
    }
}

// The three variants differ only in two-eye mode and whether the GPU timer is kept.
void BM_DrawMono(benchmark::State& state, engine_rhi::Backends backend) { run(state, backend, false); }
void BM_DrawTwoEye(benchmark::State& state, engine_rhi::Backends backend) { run(state, backend, true); }
void BM_DrawMonoWithoutTimer(benchmark::State& state, engine_rhi::Backends backend) { run(state, backend, false, false); }

// MinTime of 3 seconds, since each frame takes milliseconds.
BENCHMARK_CAPTURE(BM_DrawMono, vulkan, engine_rhi::Backends::Vulkan)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DrawMono, gl, engine_rhi::Backends::Gl)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DrawTwoEye, vulkan, engine_rhi::Backends::Vulkan)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DrawTwoEye, gl, engine_rhi::Backends::Gl)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DrawMonoWithoutTimer, vulkan, engine_rhi::Backends::Vulkan)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_DrawMonoWithoutTimer, gl, engine_rhi::Backends::Gl)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlanOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_UiLayoutOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_InstanceUploadOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
