// Memory of the running client over many window sizes: the real window
// (run it under Xvfb or on a desktop), the Vulkan device and the bundled
// demo plugins, resized 200 times either to random sizes or back and forth
// between two, with a frame drawn at every size. Each run is a fresh child
// process, so that the heap of one run does not carry over into the next;
// the figures are the child's anonymous resident memory (RssAnon) before the
// resizes and after them. The heap is run as the client sets it up at start,
// and, for comparison, with the C library's own dynamic settings.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_audio/audio.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/logging.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "qv_client/client.hpp"
#include "qv_client/startup.hpp"

namespace {

constexpr int kResizes = 200;

// RssAnon of this process in MiB, from /proc.
double anon_mib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssAnon:", 0) == 0) return std::strtod(line.c_str() + 8, nullptr) / 1024.0;
    return -1.0;
}

struct Figures {
    double before_mib = -1.0, after_mib = -1.0;
    double ms_per_resize = 0.0;  // a resize and the frame drawn at the new size
};

// The child's whole run: the client on the demo, warmed up, then resized.
Figures resize_run(bool random_sizes, bool client_heap) {
    if (client_heap) qv_client::configure_heap();
    Figures out;
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return out;
    {
        auto client = std::make_unique<qv_client::QvClient>(engine_audio::Audio::create(),
                                                             std::make_unique<engine_plugins::PluginHost>(),
                                                             "plugins/manifest.json", "es", 0.8f, 0.6f);
        engine_platform::Config config;
        config.title = "Quorvane";
        config.width = 1000;
        config.height = 640;
        engine_platform::EventLoop loop;
        engine_platform::App app(config, std::move(client), nullptr);
        app.resumed(loop);
        engine_platform::Runtime& rt = *app.runtime;
        auto frame = [&] {
            SDL_Event e;
            while (SDL_PollEvent(&e)) {
            }
            engine_platform::WindowEvent redraw;
            redraw.kind = engine_platform::WindowEvent::Kind::RedrawRequested;
            app.window_event(loop, redraw);
        };
        auto resize = [&](int w, int h) {
            SDL_SetWindowSize(rt.window->sdl(), w, h);
            engine_platform::WindowEvent e;
            e.kind = engine_platform::WindowEvent::Kind::Resized;
            e.width = static_cast<std::uint32_t>(w);
            e.height = static_cast<std::uint32_t>(h);
            app.window_event(loop, e);
            frame();
        };
        // Warm up: pipelines, the plugins' uploads and compiled code, and
        // whatever the driver fills in its first few hundred frames, in a
        // small window (quick frames) until the memory stops growing; then
        // both sizes of the alternating case once.
        resize(320, 200);
        for (int chunk = 0; chunk < 20; ++chunk) {
            const double at = anon_mib();
            for (int i = 0; i < 50; ++i) frame();
            if (anon_mib() - at < 0.25) break;
        }
        resize(720, 480);
        resize(1000, 640);
        for (int i = 0; i < 10; ++i) frame();
        out.before_mib = anon_mib();
        const auto t0 = std::chrono::steady_clock::now();
        std::mt19937 rng(2024);
        std::uniform_int_distribution<int> width(200, 1200), height(150, 780);
        for (int i = 0; i < kResizes; ++i) {
            if (random_sizes)
                resize(width(rng), height(rng));
            else
                resize(i % 2 ? 720 : 1000, i % 2 ? 480 : 640);
        }
        out.ms_per_resize =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kResizes;
        resize(1000, 640);
        for (int i = 0; i < 10; ++i) frame();
        out.after_mib = anon_mib();
    }
    SDL_Quit();
    return out;
}

// Runs `resize_run` in a child process and reads its figures back.
Figures in_child(bool random_sizes, bool client_heap) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Figures f = resize_run(random_sizes, client_heap);
        if (write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    if (pid < 0 || read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return f;
}

// Arguments: 1 random sizes, 0 two sizes by turns; 1 the client's heap
// settings, 0 the C library's defaults.
void BM_ResizeMemory(benchmark::State& state) {
    const bool random_sizes = state.range(0) != 0, client_heap = state.range(1) != 0;
    Figures f;
    for (auto _ : state) f = in_child(random_sizes, client_heap);
    if (f.before_mib < 0.0 || f.after_mib < 0.0) {
        state.SkipWithError("the client could not run (no display?)");
        return;
    }
    state.counters["anon_mib_before"] = f.before_mib;
    state.counters["anon_mib_after"] = f.after_mib;
    state.counters["growth_mib"] = f.after_mib - f.before_mib;
    state.counters["ms_per_resize"] = f.ms_per_resize;
    state.SetLabel(std::string(random_sizes ? "200 random sizes" : "200 alternating sizes") +
                   (client_heap ? ", client heap" : ", C library defaults"));
}

BENCHMARK(BM_ResizeMemory)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // The parent only forks: the children set up SDL and the GPU.
    engine_platform::init_logging();
    qv_client::enter_assets_root();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
