/*
 * Renders a two-line string with the TrueType font through the full renderer. It compares every
 * pixel of the frame with a picture rebuilt on the CPU from the font's own atlas and the quads
 * that layout reports. The frame must rasterise and upload the glyphs. Laying the same text out
 * again must hit the cache, so the quads used to build the expected picture are the ones that were
 * drawn.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine_render/font.hpp"
#include "font_support.hpp"
#include "render_support.hpp"

using engine_core::draw::RenderList;
using engine_core::draw::SpriteDraw;
using engine_core::draw::TextDraw;

namespace {

class TrueTypeDrawing : public render_test::RendererTest {};

}  // namespace

TEST_F(TrueTypeDrawing, DrawnTextShowsTheAtlasCoverageWhereLayoutPutTheGlyphs) {
    constexpr std::uint32_t W = 200, H = 64;
    make_renderer(W, H);
    const std::vector<std::uint8_t> bytes = font_test::dejavu_bytes();
    renderer->load_font(*assets, bytes);
    ASSERT_TRUE(renderer->font.ttf);

    RenderList list;
    list.clear_color = {0, 0, 0, 1};
    // Fractional position and size go through the pen and pixel-size rounding, and the accented
    // characters are multi-byte UTF-8.
    list.texts.push_back(
        TextDraw{.text = "Hola, ¿qué?\nñandú", .x = 6.3f, .y = 3.6f, .color = {1, 1, 1, 1}, .size = 2.5f});
    const std::vector<std::uint8_t> image = draw_frame(list);
    const std::uint64_t rasterised = renderer->font.counters.glyphs_rasterised;
    EXPECT_FALSE(renderer->font.ttf->dirty);  // the frame uploaded its new glyphs

    // The same text laid out again (now all cached) gives the quads drawn.
    std::vector<SpriteDraw> quads;
    renderer->font.layout_text(list.texts[0], quads);
    EXPECT_EQ(renderer->font.counters.glyphs_rasterised, rasterised);
    ASSERT_GT(quads.size(), 10u);

    // Expected picture: white glyphs alpha-blended over black, each quad
    // showing its atlas rectangle texel for pixel (the quads lie on whole
    // pixels), in list order.
    const std::vector<std::uint8_t>& atlas = renderer->font.ttf->pixels;
    std::vector<float> want(std::size_t(W) * H, 0.0f);
    for (const SpriteDraw& q : quads) {
        const int x0 = int(q.pos.x - q.size.x / 2), y0 = int(q.pos.y - q.size.y / 2);
        // The expected picture copies texels one for one, which only holds if each quad's corner
        // sits on a whole pixel.
        ASSERT_EQ(float(x0), q.pos.x - q.size.x / 2);
        ASSERT_EQ(float(y0), q.pos.y - q.size.y / 2);
        // uv_max.y is the top of the atlas rectangle because v is flipped, so ay is the first
        // atlas row to copy. The atlas is 2048 texels square.
        const int ax = int(std::lround(q.uv_min.x * 2048)), ay = int(std::lround(q.uv_max.y * 2048));
        for (int j = 0; j < int(q.size.y); ++j)
            for (int i = 0; i < int(q.size.x); ++i) {
                const int x = x0 + i, y = y0 + j;
                if (x < 0 || y < 0 || x >= int(W) || y >= int(H)) continue;
                const float a = atlas[(std::size_t(ay + j) * 2048 + std::size_t(ax + i)) * 4 + 3] / 255.0f;
                float& dst = want[std::size_t(y) * W + std::size_t(x)];
                // Source-over blending of white with alpha a: a texel of alpha 0.5 over black
                // gives 0.5, and a second 0.5 on top gives 0.5 + 0.5 × 0.5 = 0.75.
                dst = a + (1.0f - a) * dst;
            }
    }
    std::size_t inked = 0, wrong = 0;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const int expect = int(std::lround(want[std::size_t(y) * W + x] * 255.0f));
            const rhi_test::Rgba got = pixel(image, x, y);
            // Pixels above half intensity count as ink.
            if (expect > 128) ++inked;
            // Red and green are compared within 2 levels to absorb blending rounding, and only the
            // first five mismatches are reported.
            if (std::abs(int(got.r) - expect) > 2 || std::abs(int(got.g) - expect) > 2) {
                if (++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << " got " << got << " want " << expect;
            }
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(inked, 200u);  // readable text, not a few stray pixels
}
