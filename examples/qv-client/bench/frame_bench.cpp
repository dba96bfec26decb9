// Per-frame cost of the running client: the real window (run it under Xvfb
// or on a desktop), the GPU device on each back end, the audio engine and the plugin host,
// with no plugin and with the bundled demo plugins. Also reports the time
// from start to the first presented frame (that of the last client started,
// and of the first one of its kind in the process: a cold start when the run
// is filtered to one benchmark) and heap allocations per frame.
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include "alloc_sites.hpp"
#include "engine_audio/audio.hpp"
#include "engine_core/testing/alloc_counter.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/logging.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "qv_client/client.hpp"
#include "qv_client/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace alloc_sites = qv_client_bench::alloc_sites;

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct ClientFixture {
    engine_platform::EventLoop loop;
    std::unique_ptr<engine_platform::App> app;
    double startup_ms = 0.0;

    explicit ClientFixture(const std::string& manifest) {
        const auto t0 = Clock::now();
        auto host = std::make_unique<engine_plugins::PluginHost>();
        auto client = std::make_unique<qv_client::QvClient>(engine_audio::Audio::create(), std::move(host), manifest,
                                                             "es", 0.8f, 0.6f);
        engine_platform::Config config;
        config.title = "Quorvane";
        config.width = 1000;
        config.height = 640;
        config.locales.add("es", "demo.title", "Quorvane");
        app = std::make_unique<engine_platform::App>(config, std::move(client), nullptr);
        app->resumed(loop);
        frame();
        startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

    void frame() {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        engine_platform::WindowEvent redraw;
        redraw.kind = engine_platform::WindowEvent::Kind::RedrawRequested;
        app->window_event(loop, redraw);
    }
};

void run_frames(benchmark::State& state, const std::string& manifest, const char* backend) {
    setenv("QV_GPU_BACKEND", backend, 1);  // read when the client brings up its GPU
    ClientFixture f(manifest);
    for (int i = 0; i < 30; ++i) f.frame();  // warm up: pipelines, caches, first uploads
    if (alloc_sites::requested()) {
        // Outside the timed frames: sampling stacks is slow.
        constexpr int sampled_frames = 40;
        for (int i = 0; i < sampled_frames; ++i) {
            alloc_sites::start();
            f.frame();
            alloc_sites::stop();
        }
        alloc_sites::report(stderr, (manifest + " on " + backend).c_str(), sampled_frames);
    }
    std::size_t allocs = 0;
    std::size_t frame_thread_allocs = 0;
    std::int64_t frames = 0;
    double gpu_shadow_ms = 0.0;
    double gpu_main_ms = 0.0;
    const double cpu_start = process_cpu_ms();
    for (auto _ : state) {
        engine_core::testing::AllocationScope scope;
        engine_core::testing::ThreadAllocationScope thread_scope;
        f.frame();
        allocs += scope.count();
        frame_thread_allocs += thread_scope.count();
        ++frames;
        const engine_render::RenderStats& stats = f.app->runtime->renderer->stats;
        gpu_shadow_ms += stats.gpu_shadow_ms;
        gpu_main_ms += stats.gpu_main_ms;
    }
    // Every thread's CPU time, the rasteriser's included: what a frame costs
    // the machine, less sensitive to other load than the wall time.
    state.counters["process_cpu_ms_per_frame"] = (process_cpu_ms() - cpu_start) / static_cast<double>(frames);
    static std::map<std::string, double> first_startup_ms;  // per manifest and back end
    first_startup_ms.try_emplace(manifest + "/" + backend, f.startup_ms);
    state.counters["startup_ms"] = f.startup_ms;
    state.counters["first_startup_ms"] = first_startup_ms[manifest + "/" + backend];
    state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
    // Those of the thread that runs the frame: the rest are the drivers' own
    // threads (lavapipe records, bins and rasterises on its threads, GL's
    // llvmpipe bins on the caller's).
    state.counters["frame_thread_allocs_per_frame"] =
        static_cast<double>(frame_thread_allocs) / static_cast<double>(frames);
    // The renderer's GPU timer (a frame or two late): where the rasteriser's time goes.
    state.counters["gpu_shadow_ms"] = gpu_shadow_ms / static_cast<double>(frames);
    state.counters["gpu_main_ms"] = gpu_main_ms / static_cast<double>(frames);
    state.counters["draw_calls"] = f.app->runtime->renderer->stats.draw_calls;
    // Mesa's draw module allocates once per draw and once per instance drawn.
    state.counters["instances"] = f.app->runtime->renderer->stats.instances;
    state.counters["shadow_passes"] = f.app->runtime->renderer->stats.shadow_passes;
}

void BM_FrameNoPlugin(benchmark::State& state, const char* backend) {
    run_frames(state, "no-such-manifest.json", backend);
}
void BM_FrameDemo(benchmark::State& state, const char* backend) { run_frames(state, "plugins/manifest.json", backend); }

BENCHMARK_CAPTURE(BM_FrameNoPlugin, vulkan, "vulkan")->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_FrameNoPlugin, gl, "gl")->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_FrameDemo, vulkan, "vulkan")->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_FrameDemo, gl, "gl")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    engine_platform::init_logging();
    qv_client::configure_heap();  // as the client does
    qv_client::enter_assets_root();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        std::fprintf(stderr, "no display: %s\n", SDL_GetError());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SDL_Quit();
    return 0;
}
