// CPU cost of the overlay per frame: visible (GUI frame, tessellation,
// uploads, pass recording) and hidden (nothing but the statistics record).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include "engine_editor/editor.hpp"
#include "engine_rhi/engine_rhi.hpp"

namespace {

// The only window the draw call sees: it reports a fixed 1280x720 inner size and no native handle,
// which is enough for the overlay to size its screen.
class SizedWindow final : public engine_rhi::Window {
public:
    engine_rhi::NativeWindowHandle native_handle() const override { return std::monostate{}; }
    engine_rhi::PhysicalSize inner_size() const override { return {1280, 720}; }
};

struct Setup {
    explicit Setup(engine_rhi::Backends backend) {
        // The last argument 0 keeps any video driver already set in the environment. Otherwise the
        // offscreen driver lets SDL create a window without a display.
        setenv("SDL_VIDEODRIVER", "offscreen", 0);
        SDL_InitSubSystem(SDL_INIT_VIDEO);
        window = SDL_CreateWindow("overlay-bench", 0, 0, 1280, 720, 0);
        auto made = engine_rhi::create_headless_gpu({.backends = backend}, true);
        // A back end that cannot provide a headless GPU ends the whole benchmark program.
        if (!made) std::abort();
        gpu = std::move(made.value());
        editor.emplace(gpu, window, engine_rhi::TextureFormat::Rgba8UnormSrgb);
        engine_rhi::TextureDescriptor td;
        td.label = "bench-target";
        td.size = {1280, 720, 1};
        td.format = engine_rhi::TextureFormat::Rgba8UnormSrgb;
        td.usage = engine_rhi::TextureUsages::RenderAttachment;
        // The texture is only a render target of the window's size; only its view is kept as the
        // overlay's target.
        view = gpu.device.create_texture(td).create_view();
    }
    SDL_Window* window = nullptr;
    engine_rhi::Gpu gpu;
    std::optional<engine_editor::Editor> editor;
    engine_rhi::TextureView view;
    SizedWindow size;
};

// One overlay per back end, made on first use.
Setup& setup(engine_rhi::Backends backend) {
    // One Setup per back end, created on first request and kept until exit, so repeated runs and
    // arguments reuse the same device and editor.
    static std::map<engine_rhi::Backends, std::unique_ptr<Setup>> setups;
    auto& s = setups[backend];
    if (!s) s = std::make_unique<Setup>(backend);
    return *s;
}

// The shell's coplanar lines, kept across frames as the shell keeps them.
std::span<const std::string> coplanar_lines(std::size_t pairs) {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < 32; ++i)
            out.push_back("#" + std::to_string(i) + " (malla 3) y #9 (malla 4): plano y=0.00; en (1.0,0.5,2.0) / (1.5,0.5,2.0)");
        return out;
    }();
    // Arg(0) yields an empty span and Arg(32) all 32 lines; first(min(...)) keeps larger requests
    // within the vector.
    return std::span(lines).first(std::min(pairs, lines.size()));
}

engine_editor::Stats stats(std::size_t pairs) {
    engine_editor::Stats s;
    s.fps = 60.0f;
    s.frame_ms = 16.67f;
    s.triangles = 123456;
    // The span points into the static lines, so building the record copies no strings.
    s.coplanar = coplanar_lines(pairs);
    return s;
}

void BM_OverlayVisible(benchmark::State& state, engine_rhi::Backends backend) {
    Setup& s = setup(backend);
    s.editor->visible = true;
    const auto pairs = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // Creating the encoder, submitting it and waiting for the GPU are all outside the timed
        // region. Only the editor's draw call is measured.
        state.PauseTiming();
        auto encoder = s.gpu.device.create_command_encoder();
        state.ResumeTiming();
        s.editor->draw(s.gpu, s.size, s.view, encoder, stats(pairs));
        state.PauseTiming();
        s.gpu.queue.submit(encoder.finish());
        s.gpu.device.poll(engine_rhi::Maintain::Wait);
        state.ResumeTiming();
    }
}

// Hidden: the record is built and handed over, nothing is recorded, so one
// encoder serves every iteration.
void BM_OverlayHidden(benchmark::State& state, engine_rhi::Backends backend) {
    Setup& s = setup(backend);
    s.editor->visible = false;
    const auto pairs = static_cast<std::size_t>(state.range(0));
    auto encoder = s.gpu.device.create_command_encoder();
    // A hidden editor returns before recording anything, so the single encoder stays empty and is
    // submitted once after the loop.
    for (auto _ : state) s.editor->draw(s.gpu, s.size, s.view, encoder, stats(pairs));
    s.gpu.queue.submit(encoder.finish());
    s.gpu.device.poll(engine_rhi::Maintain::Wait);
}

// The statistics record alone, what a hidden overlay should cost.
void BM_StatsRecordOnly(benchmark::State& state) {
    const auto pairs = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto s = stats(pairs);
        // Keeps the compiler from removing the record the loop builds.
        benchmark::DoNotOptimize(s);
    }
}

// Each back end runs with no coplanar lines and with the full 32, for both the visible and the
// hidden overlay.
BENCHMARK_CAPTURE(BM_OverlayVisible, vulkan, engine_rhi::Backends::Vulkan)->Arg(0)->Arg(32);
BENCHMARK_CAPTURE(BM_OverlayVisible, gl, engine_rhi::Backends::Gl)->Arg(0)->Arg(32);
BENCHMARK_CAPTURE(BM_OverlayHidden, vulkan, engine_rhi::Backends::Vulkan)->Arg(0)->Arg(32);
BENCHMARK_CAPTURE(BM_OverlayHidden, gl, engine_rhi::Backends::Gl)->Arg(0)->Arg(32);
BENCHMARK(BM_StatsRecordOnly)->Arg(0)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
