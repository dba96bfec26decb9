// Costs of mesh planning on the CPU: a frame of 10,000 mesh draws, and the
// shadow step with the sun, four shadowed point lights and 2,000 casters,
// once with every layer's casters changing and once with nothing changed.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_render/matrices.hpp"
#include "engine_render/renderer.hpp"
#include "bench_gpu.hpp"

using engine_core::assets::MeshData;
using engine_core::assets::MeshId;
using engine_core::assets::TextureId;
using engine_core::draw::MeshDraw;
using engine_core::draw::PointLight;
using engine_core::draw::RenderList;
using engine_render::Renderer;
using engine_render::gpu_assets::GpuAssets;

namespace {

struct Bench {
    engine_rhi::Gpu gpu;
    engine_rhi::Surface surface;
    std::optional<GpuAssets> assets;
    std::optional<Renderer> renderer;
    std::vector<MeshId> meshes;
    std::vector<TextureId> textures;
};

Bench& bench() {
    static Bench b = [] {
        Bench out;
        out.gpu = render_bench::make_bench_gpu();
        if (!out.gpu.device) return out;
        out.surface.config.format = engine_rhi::TextureFormat::Rgba8Unorm;
        out.surface.config.width = 1280;
        out.surface.config.height = 720;
        out.assets.emplace(out.gpu.device, out.gpu.queue);
        out.renderer.emplace(out.gpu, out.surface, *out.assets);
        const MeshData shapes[4] = {MeshData::cube(), MeshData::sphere(8, 12, 0.5f), MeshData::cone(12, 0.5f, 1.0f),
                                    MeshData::cylinder(12, 0.5f, 1.0f)};
        for (int i = 0; i < 100; ++i) out.meshes.push_back(out.assets->create_mesh(shapes[i % 4]));
        const std::uint8_t rgba[16] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255};
        for (int i = 0; i < 10; ++i) out.textures.push_back(out.assets->create_texture_rgba(2, 2, rgba));
        return out;
    }();
    return b;
}

// The culling camera of the frame, as the renderer builds it in mono mode.
glm::mat4 camera_view_proj(const RenderList& list, float aspect) {
    const auto& c = list.camera;
    return engine_render::perspective_reversed(c.fovy, aspect, c.near) * engine_render::look_at(c.eye, c.target, c.up);
}

std::array<glm::mat4, 2> cascades_of(const RenderList& list) {
    const glm::vec3 q = engine_render::unit(list.light.dir);
    const glm::vec3 e = list.camera.eye;
    std::array<glm::mat4, 2> out;
    const float extents[2] = {12.0f, 45.0f};
    for (int c = 0; c < 2; ++c) {
        const float h = extents[c];
        out[c] = engine_render::orthographic(-h, h, -h, h, 0.1f, 4.0f * h) *
                 engine_render::look_at(e - q * 2.0f * h, e, glm::vec3(0, 1, 0));
    }
    return out;
}

// n draws on a square grid of `spacing`, meshes and textures cycling,
// 60 % opaque, 20 % cutout, 20 % blended.
void fill_grid(RenderList& list, const Bench& b, int n, float spacing) {
    const int side = static_cast<int>(std::ceil(std::sqrt(float(n))));
    for (int i = 0; i < n; ++i) {
        MeshDraw d;
        d.mesh = b.meshes[static_cast<std::size_t>(i * 7) % b.meshes.size()];
        d.texture = b.textures[static_cast<std::size_t>(i * 3) % b.textures.size()];
        const float x = (float(i % side) - side * 0.5f) * spacing;
        const float z = (float(i / side) - side * 0.5f) * spacing;
        d.model = glm::mat4(1.0f);
        d.model[3] = {x, 0.5f, z, 1.0f};
        if (i % 5 == 1) d.cutout = true;
        if (i % 5 == 3) d.color.a = 0.5f;
        list.meshes.push_back(d);
    }
}

void flush_uploads(const Bench& b) {
    b.gpu.queue.submit(std::span<const engine_rhi::CommandBuffer>{});
    b.gpu.device.poll(engine_rhi::Maintain::Wait);
}

// Submits the queued uploads now and then, as the frame sequence does, so
// that the GPU layer's staging does not grow; not timed.
void submit_uploads(benchmark::State& state, const Bench& b) {
    state.PauseTiming();
    flush_uploads(b);
    state.ResumeTiming();
}

// A whole planning call for 10,000 mesh draws; the arg turns the sun (and
// with it the cascades' caster hashing) on or off. Static scene: after the
// first frame no shadow layer is re-rendered.
void BM_PlanMeshPasses10k(benchmark::State& state) {
    Bench& b = bench();
    if (!b.renderer) {
        state.SkipWithError("no GPU device");
        return;
    }
    RenderList list;
    list.camera.eye = {0, 40, 110};
    list.camera.target = {0, 0, 0};
    if (state.range(0) == 0) list.light.dir = glm::vec3(0.0f);
    fill_grid(list, b, 10000, 2.0f);
    const glm::mat4 vp = camera_view_proj(list, 1280.0f / 720.0f);
    const auto cascades = cascades_of(list);
    std::size_t batches = 0;
    std::size_t instances = 0;
    for (auto _ : state) {
        const auto& plan = b.renderer->plan_mesh_passes(*b.assets, list, vp, cascades, {});
        batches = plan.opaque.size() + plan.cutout.size() + plan.blend.size();
        instances = b.renderer->plan.instances.size();
        benchmark::DoNotOptimize(plan);
    }
    flush_uploads(b);
    state.counters["per_draw"] = benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["batches"] = double(batches);
    state.counters["instances"] = double(instances);
}
BENCHMARK(BM_PlanMeshPasses10k)->ArgName("sun")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The sun, four shadowed point lights and 2,000 casters (opaque and cutout
// draws and 3-D sprites). Arg 1: a floor under everything moves by a hair
// every frame, so every layer's hash changes (the budget re-renders two of
// the four lights per frame). Arg 0: nothing changes.
void BM_PlanShadows2000Casters(benchmark::State& state) {
    Bench& b = bench();
    if (!b.renderer) {
        state.SkipWithError("no GPU device");
        return;
    }
    const bool changing = state.range(0) != 0;
    RenderList list;
    list.camera.eye = {0, 20, 40};
    list.camera.target = {0, 0, 0};
    MeshDraw floor;
    floor.mesh = b.meshes[0];
    floor.model = glm::mat4(1.0f);
    floor.model[0].x = floor.model[2].z = 100.0f;
    floor.model[1].y = 0.1f;
    list.meshes.push_back(floor);
    fill_grid(list, b, 1799, 2.0f);
    for (auto& d : list.meshes) d.color.a = 1.0f;  // casters only: opaque and cutout
    for (int j = 0; j < 200; ++j) {
        engine_core::draw::Sprite3D s;
        s.pos = {float(j % 20) * 4.0f - 40.0f, 0.0f, float(j / 20) * 4.0f - 20.0f};
        s.texture = b.textures[static_cast<std::size_t>(j) % b.textures.size()];
        list.sprites3d.push_back(s);
    }
    std::vector<PointLight> lights;
    for (int l = 0; l < 4; ++l) {
        PointLight p;
        p.pos = {float(l) * 12.0f - 18.0f, 4.0f, 0.0f};
        p.radius = 12.0f;
        p.intensity = 1.0f;
        lights.push_back(p);
    }
    const glm::mat4 vp = camera_view_proj(list, 1280.0f / 720.0f);
    const auto cascades = cascades_of(list);
    // The first frames fill every layer.
    for (int i = 0; i < 3; ++i) b.renderer->plan_mesh_passes(*b.assets, list, vp, cascades, lights);
    std::size_t passes = 0;
    std::size_t frames = 0;
    std::size_t instances = 0;
    for (auto _ : state) {
        if (changing) list.meshes[0].model[3].y = (frames % 2) ? 0.001f : 0.0f;
        const auto& plan = b.renderer->plan_mesh_passes(*b.assets, list, vp, cascades, lights);
        passes += plan.shadows.size();
        instances = b.renderer->plan.instances.size();
        ++frames;
        if (frames % 64 == 0) submit_uploads(state, b);
    }
    flush_uploads(b);
    state.counters["passes_per_frame"] = frames ? double(passes) / double(frames) : 0.0;
    state.counters["instances"] = double(instances);
}
BENCHMARK(BM_PlanShadows2000Casters)->ArgName("changing")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
