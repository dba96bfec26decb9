// Start-up cost of the renderer on lavapipe, and on llvmpipe through OpenGL ES:
// Renderer construction (shader compiles, pipeline creation, shadow maps and
// targets; on GL the translation to GLSL ES and the compile and link), each shader's
// compile with our WGSL compiler, and the GPU memory the renderer's objects
// hold (counter "gpu_bytes").
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include <benchmark/benchmark.h>

#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "engine_render/shaders.hpp"
#include "engine_rhi/engine_rhi.hpp"
#include "engine_rhi/headless.hpp"
#include "engine_rhi/wgsl/compiler.hpp"

namespace {

// One device per back end, made on first use; All takes Vulkan first.
std::optional<engine_rhi::Gpu>& gpu(engine_rhi::Backends backends = engine_rhi::Backends::All) {
    // One optional per back-end set; try_emplace inserts an empty entry only on first use, so a
    // failed creation is remembered and never retried.
    static std::map<engine_rhi::Backends, std::optional<engine_rhi::Gpu>> gpus;
    auto [it, made] = gpus.try_emplace(backends);
    if (made) {
        // The optional stays empty when creation fails, which the benchmarks check before use.
        auto r = engine_rhi::create_headless_gpu({.backends = backends}, true);
        if (r) it->second = *r;
    }
    return it->second;
}

engine_rhi::Surface surface_of(std::uint32_t w, std::uint32_t h) {
    engine_rhi::Surface s;
    // Both benchmarks start from a 1280 by 720 surface in this format.
    s.config.format = engine_rhi::TextureFormat::Bgra8UnormSrgb;
    s.config.width = w;
    s.config.height = h;
    return s;
}

void BM_RendererNew(benchmark::State& state, engine_rhi::Backends backend) {
    if (!gpu(backend)) return state.SkipWithError("no GPU on this back end");
    const engine_rhi::Gpu& g = *gpu(backend);
    engine_render::gpu_assets::GpuAssets assets(g.device, g.queue);
    const engine_rhi::Surface surface = surface_of(1280, 720);
    // Waiting first lets pending work settle, so the baseline holds only what the asset store
    // already uses.
    g.device.poll(engine_rhi::Maintain::Wait);
    const std::uint64_t before = g.device.counters().bytes_allocated;
    std::uint64_t held = 0;
    for (auto _ : state) {
        std::optional<engine_render::Renderer> r;
        // Only construction is timed; measuring, destroying and waiting are paused.
        r.emplace(g, surface, assets);
        state.PauseTiming();
        g.device.poll(engine_rhi::Maintain::Wait);
        // Bytes held while the renderer lives; the value reported is the last iteration's.
        held = g.device.counters().bytes_allocated - before;
        // The renderer is destroyed and the GPU waited on before the next iteration, so its memory
        // is released before the next one is built.
        r.reset();
        g.device.poll(engine_rhi::Maintain::Wait);
        state.ResumeTiming();
    }
    state.counters["gpu_bytes"] = static_cast<double>(held);
    // The renderer's own objects, added up (the allocator works in 64 MiB blocks).
    engine_render::Renderer r(g, surface, assets);
    std::uint64_t objects = 0;
    for (const engine_rhi::Buffer* b :
         {&r.camera2d_buffer, &r.ui_camera_buffer, &r.sprite_instances.buffer, &r.ui_instances.buffer,
          &r.particle_instances.buffer, &r.fire_instances.buffer, &r.mesh_instances.buffer, &r.globals_buffer,
          &r.eye_globals_buffer, &r.center_globals_buffer, &r.shadow_camera_buffer, &r.binocular_params_buffer})
        objects += b->size();
    auto texture_bytes = [](const engine_rhi::Texture& t) {
        // Width times height times layers times texel size; a 1280 by 720 single-layer texture at
        // 4 bytes per texel holds 3,686,400 bytes.
        return std::uint64_t{t.width()} * t.height() * t.depth_or_array_layers() * engine_rhi::texel_size(t.format());
    };
    // Counts the texture behind the first entry of each shadow-layer array.
    objects += texture_bytes(r.sun_shadow_layers[0].texture()) + texture_bytes(r.point_shadow_layers[0].texture());
    for (const engine_rhi::TextureView* v : {&r.main_depth, &r.right_depth, &r.composite_depth, &r.eye_left, &r.eye_right})
        objects += texture_bytes(v->texture());
    state.counters["object_bytes"] = static_cast<double>(objects);
}

void BM_Resize(benchmark::State& state) {
    if (!gpu()) return state.SkipWithError("no GPU");
    const engine_rhi::Gpu& g = *gpu();
    engine_render::gpu_assets::GpuAssets assets(g.device, g.queue);
    engine_render::Renderer r(g, surface_of(1280, 720), assets);
    bool flip = false;
    g.device.poll(engine_rhi::Maintain::Wait);
    // Baseline taken after the renderer is built and the GPU idle.
    const std::uint64_t before = g.device.counters().bytes_allocated;
    // A frame's submission after each resize: the GPU layer keeps new
    // textures until the submission that carries their zero-fill.
    auto frame = [&] {
        g.queue.submit(g.device.create_command_encoder().finish());
        g.device.poll(engine_rhi::Maintain::Wait);
    };
    for (auto _ : state) {
        // Alternates 1920 by 1080 and 1280 by 720; the first iteration goes to the larger size
        // because flip starts false.
        r.resize(g, flip ? 1280 : 1920, flip ? 720 : 1080);
        flip = !flip;
        state.PauseTiming();
        frame();
        state.ResumeTiming();
    }
    // Back at the starting size, with a frame submitted, so gpu_bytes_kept compares like with like
    // against the baseline.
    r.resize(g, 1280, 720);
    frame();
    // What repeated resizes left behind (0 when every replaced target was freed).
    state.counters["gpu_bytes_kept"] =
        static_cast<double>(g.device.counters().bytes_allocated) - static_cast<double>(before);
}

// Times the WGSL-to-SPIR-V compile alone; a failed compile skips the benchmark on its first
// iteration.
void compile_with_our_compiler(benchmark::State& state, std::string_view source) {
    for (auto _ : state) {
        auto r = engine_rhi::wgsl::compile_to_spirv(source);
        if (!r.module) return state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(r.module->words.data());
    }
}

// Our compile plus the driver's shader-module creation.
void shader_module(benchmark::State& state, std::string_view source) {
    if (!gpu()) return state.SkipWithError("no GPU");
    for (auto _ : state) {
        // The source is copied into a std::string each iteration, so the copy is timed with the
        // module creation.
        auto m = gpu()->device.create_shader_module({.label = "bench-shader", .code = std::string(source)});
        if (!m.is_valid()) return state.SkipWithError("invalid module");
        benchmark::DoNotOptimize(m);
    }
}

// Compiles all six shaders per iteration, one after another; results are not checked here.
void BM_CompileAllSix(benchmark::State& state) {
    const std::string_view all[] = {engine_render::shaders::sprite,    engine_render::shaders::shadow,
                                    engine_render::shaders::mesh,      engine_render::shaders::billboard,
                                    engine_render::shaders::fire,      engine_render::shaders::binocular};
    for (auto _ : state)
        for (std::string_view s : all) {
            auto r = engine_rhi::wgsl::compile_to_spirv(s);
            benchmark::DoNotOptimize(r.module);
        }
}

}  // namespace

// Fixed at 10 iterations, since each one builds a whole renderer.
BENCHMARK_CAPTURE(BM_RendererNew, vulkan, engine_rhi::Backends::Vulkan)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_RendererNew, gl, engine_rhi::Backends::Gl)->Unit(benchmark::kMillisecond)->Iterations(10);
// 20 iterations: ten resizes up and ten back down.
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(compile_with_our_compiler, sprite, engine_render::shaders::sprite)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_with_our_compiler, shadow, engine_render::shaders::shadow)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_with_our_compiler, mesh, engine_render::shaders::mesh)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_with_our_compiler, billboard, engine_render::shaders::billboard)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_with_our_compiler, fire, engine_render::shaders::fire)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_with_our_compiler, binocular, engine_render::shaders::binocular)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileAllSix)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(shader_module, mesh, engine_render::shaders::mesh)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(shader_module, fire, engine_render::shaders::fire)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
