// Costs of the asset store on lavapipe: mesh and texture creation, the bounds
// pass alone, and the per-frame hot-reload poll when nothing changed.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include "engine_render/gpu_assets.hpp"
#include "bench_gpu.hpp"
#include "mesh_bounds.hpp"

using namespace engine_render::gpu_assets;
using engine_core::assets::Vertex;

namespace {

// Every benchmark here shares the one device made on first use.
engine_rhi::Gpu& gpu() { return render_bench::bench_gpu(); }

// A 250 x 400 grid on a gentle wave: 100,000 vertices.
MeshData grid_100k() {
    // 250 * 400 = 100,000 vertices; 249 * 399 cells of two triangles each give 198,702 triangles
    // and six indices per cell.
    constexpr int W = 250, H = 400;
    MeshData m;
    m.vertices.reserve(W * H);
    for (int z = 0; z < H; ++z)
        for (int x = 0; x < W; ++x) {
            // fx and fz run from 0 to 1 across the grid, giving a 10 by 16 patch with matching
            // UVs.
            float fx = float(x) / (W - 1), fz = float(z) / (H - 1);
            m.vertices.push_back(Vertex{{fx * 10.0f, std::sin(fx * 6.0f) * 0.2f, fz * 16.0f}, {0, 1, 0}, {fx, fz}});
        }
    for (int z = 0; z + 1 < H; ++z)
        for (int x = 0; x + 1 < W; ++x) {
            std::uint32_t i = std::uint32_t(z * W + x);
            // Each cell joins vertex i, the one below it (i + W) and their right neighbours.
            m.indices.insert(m.indices.end(), {i, i + W, i + 1, i + 1, i + W, i + W + 1});
        }
    return m;
}

// Lets the GPU finish the iteration's uploads; timed only when the
// benchmark's argument is 1 (the call alone otherwise).
void settle(benchmark::State& state) {
    // Argument 1 times the GPU finishing the uploads as well; argument 0 pauses around the wait,
    // timing create and free alone. The empty submit sends queued writes so the wait covers them.
    const bool timed = state.range(0) == 1;
    if (!timed) state.PauseTiming();
    gpu().queue.submit(std::span<const engine_rhi::CommandBuffer>{});
    gpu().device.poll(engine_rhi::Maintain::Wait);
    if (!timed) state.ResumeTiming();
}

void BM_CreateMesh100kVertices(benchmark::State& state) {
    if (!gpu().device) return state.SkipWithError("no GPU device");
    GpuAssets assets(gpu().device, gpu().queue);
    MeshData mesh = grid_100k();
    for (auto _ : state) {
        // Creating and freeing each iteration keeps the store from growing; reading radius keeps
        // the bounds result in use.
        MeshId id = assets.create_mesh(mesh);
        benchmark::DoNotOptimize(assets.meshes[id]->radius);
        assets.free_mesh(id);
        settle(state);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(mesh.vertices.size()));
}
BENCHMARK(BM_CreateMesh100kVertices)->ArgName("with_gpu_upload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MeshBounds100kVertices(benchmark::State& state) {
    MeshData mesh = grid_100k();
    for (auto _ : state) benchmark::DoNotOptimize(compute_mesh_bounds(mesh.vertices));
    state.SetItemsProcessed(state.iterations() * std::int64_t(mesh.vertices.size()));
}
BENCHMARK(BM_MeshBounds100kVertices)->Unit(benchmark::kMillisecond);

void BM_CreateTexture1024x1024(benchmark::State& state) {
    if (!gpu().device) return state.SkipWithError("no GPU device");
    GpuAssets assets(gpu().device, gpu().queue);
    std::vector<std::uint8_t> px(1024 * 1024 * 4);
    // i * 7 truncated to a byte fills the pixels with a repeating pattern.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7);
    for (auto _ : state) {
        TextureId id = assets.create_texture_rgba(1024, 1024, px);
        assets.free_texture(id);
        settle(state);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(px.size()));
}
BENCHMARK(BM_CreateTexture1024x1024)->ArgName("with_gpu_upload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The per-frame call with a live watcher and a watched directory, nothing changed.
void BM_PollHotReloadIdle(benchmark::State& state) {
    if (!gpu().device) return state.SkipWithError("no GPU device");
    GpuAssets assets(gpu().device, gpu().queue);
    std::string dir = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    // mkdtemp replaces the trailing Xs in place, which needs the writable buffer std::string::data
    // gives since C++17.
    if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp failed");
    const std::uint8_t pixel[4] = {1, 2, 3, 255};
    std::string file = dir + "/t.png";
    // A one-pixel PNG is written and loaded so the watcher has a real file to track.
    stbi_write_png(file.c_str(), 1, 1, 4, pixel, 4);
    assets.load_texture(file);
    for (auto _ : state) assets.poll_hot_reload();
    // The temporary directory is removed after the loop.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PollHotReloadIdle);

}  // namespace

BENCHMARK_MAIN();
