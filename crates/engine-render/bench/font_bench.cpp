// Text costs per frame: laying out already-cached TrueType glyphs, a frame
// that has to rasterise and upload new ones, and measuring.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_core/testing/alloc_counter.hpp"
#include "engine_render/font.hpp"
#include "engine_render/gpu_assets.hpp"
#include "bench_gpu.hpp"

using engine_core::draw::SpriteDraw;
using engine_core::draw::TextDraw;
using engine_render::font::Font;

namespace {

// Every benchmark here shares the one device from render_bench::bench_gpu, made on the first call,
// but builds its own GpuAssets and Font on it, so atlas state never carries over from one
// benchmark to the next.
engine_rhi::Gpu& gpu() { return render_bench::bench_gpu(); }

// Reads the whole file named by QV_BENCH_FONT_FILE as raw bytes; each benchmark that needs the
// TrueType font skips itself when load_ttf reports failure on them.
std::vector<std::uint8_t> font_bytes() {
    std::ifstream in(QV_BENCH_FONT_FILE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 40 UI texts of 50 characters: 2,000 glyphs.
std::vector<std::string> ui_texts() {
    std::vector<std::string> texts;
    const std::string line = "Vida 87/100  Oro 1.250  Nivel 12: el bosque oscuro";
    // substr(0, 50) keeps every text at 50 characters at most, so the 40 copies give the 2,000
    // glyphs the counters assume.
    for (int i = 0; i < 40; ++i) texts.push_back(line.substr(0, 50));
    return texts;
}

void BM_LayoutCachedGlyphs(benchmark::State& state) {
    engine_rhi::Gpu& g = gpu();
    // SkipWithError returns void, so returning its call ends this void benchmark at once.
    if (!g.device) return state.SkipWithError("no GPU device");
    engine_render::gpu_assets::GpuAssets assets(g.device, g.queue);
    Font font;
    font.build_bitmap(assets);
    // The ttf argument picks the path: at 1 the TrueType font is loaded after the bitmap one and a
    // load failure skips the run; at 0 the frame lays out with the bitmap font alone.
    if (state.range(0) == 1 && !font.load_ttf(assets, font_bytes())) return state.SkipWithError("font not loaded");
    const std::vector<std::string> texts = ui_texts();
    std::vector<SpriteDraw> ui;
    // One frame clears ui but keeps its capacity, lays out each text on its own row 18 units below
    // the last (text 39 sits at y = 8 + 18 * 39 = 710), then hands the atlas changes to the queue.
    auto frame = [&] {
        ui.clear();
        for (std::size_t i = 0; i < texts.size(); ++i)
            font.layout_text(TextDraw{.text = texts[i], .x = 8.0f, .y = 8.0f + 18.0f * float(i), .size = 2.0f}, ui);
        font.flush_atlas(g.queue);
    };
    frame();  // warm-up: glyphs made, list storage grown
    // Waits for the warm-up's atlas upload, so the baseline below is taken after every first-use
    // allocation.
    g.device.poll(engine_rhi::Maintain::Wait);
    // allocs_per_frame is (count after the loop minus this baseline) divided by the iterations; 0
    // means layout and flush reused every buffer.
    const std::size_t allocations = engine_core::testing::allocation_count();
    for (auto _ : state) {
        frame();
        benchmark::DoNotOptimize(ui.data());
    }
    // ui holds only the last frame's quads, which is the per-frame count.
    state.counters["glyph_quads"] = double(ui.size());
    state.counters["allocs_per_frame"] =
        double(engine_core::testing::allocation_count() - allocations) / double(state.iterations());
    // uploads is read from the font's running counter, so it includes the warm-up frame's upload.
    state.counters["uploads"] = double(font.counters.uploads);
}
BENCHMARK(BM_LayoutCachedGlyphs)->Arg(1)->ArgName("ttf")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutCachedGlyphs)->Arg(0)->ArgName("ttf")->Unit(benchmark::kMicrosecond);

// Every frame lays out the alphabet at a size not seen before: 62 new glyphs
// rasterised, then one upload of the rows they took (and the GPU copy
// finished). The atlas is refreshed outside the timing when it fills up.
void BM_FrameWithNewGlyphs(benchmark::State& state) {
    engine_rhi::Gpu& g = gpu();
    if (!g.device) return state.SkipWithError("no GPU device");
    engine_render::gpu_assets::GpuAssets assets(g.device, g.queue);
    Font font;
    const std::vector<std::uint8_t> bytes = font_bytes();
    if (!font.load_ttf(assets, bytes)) return state.SkipWithError("font not loaded");
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<SpriteDraw> ui;
    ui.reserve(alphabet.size());
    std::uint32_t px = 12;
    std::uint64_t placed = 0;
    for (auto _ : state) {
        if (font.ttf->cursor.second > 1700 || px > 40) {
            state.PauseTiming();
            font.load_ttf(assets, bytes);
            g.device.poll(engine_rhi::Maintain::Wait);
            px = 12;
            state.ResumeTiming();
        }
        const std::uint64_t before = font.counters.glyphs_rasterised;
        ui.clear();
        font.layout_text(TextDraw{.text = alphabet, .size = float(px) / 8.0f}, ui);
        font.flush_atlas(g.queue);
        g.device.poll(engine_rhi::Maintain::Wait);
        placed += font.counters.glyphs_rasterised - before;
        ++px;
    }
    state.counters["new_glyphs_per_frame"] = double(placed) / double(state.iterations());
    state.counters["upload_KiB_per_frame"] =
        double(font.counters.upload_bytes) / 1024.0 / double(std::max<std::uint64_t>(font.counters.uploads, 1));
}
BENCHMARK(BM_FrameWithNewGlyphs)->Unit(benchmark::kMicrosecond);

void BM_TextWidth(benchmark::State& state) {
    engine_rhi::Gpu& g = gpu();
    if (!g.device) return state.SkipWithError("no GPU device");
    engine_render::gpu_assets::GpuAssets assets(g.device, g.queue);
    Font font;
    if (!font.load_ttf(assets, font_bytes())) return state.SkipWithError("font not loaded");
    const std::string text = "Pulsa ESPACIO para empezar: ¡ánimo, campeón!";
    for (auto _ : state) benchmark::DoNotOptimize(font.text_width(text, 2.0f));
    state.counters["chars"] = 44;
}
BENCHMARK(BM_TextWidth)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
