/*
 * Tests the TrueType side of Font: pixel-size rounding, the shelf packer for the 2048 × 2048 glyph
 * atlas, loading and replacing a font, measuring, glyph boxes and coverage, quad placement, a full
 * atlas, upload counts and oversized glyphs. Expected values come from Reference, which opens the
 * same bytes with FreeType directly in unscaled font units and converts them with k, so they do
 * not depend on the code under test. The TrueType fixture builds the bitmap font first so fallback
 * can be observed. load() installs the real font, and cached() reads back a glyph that layout has
 * just cached.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "engine_core/log.hpp"
#include "engine_render/font.hpp"
#include "font_support.hpp"

using namespace engine_render::font;
using engine_core::draw::SpriteDraw;
using engine_core::draw::TextDraw;

namespace {

// DejaVu Sans read straight through FreeType, in font units, for expected
// values that do not come from the code under test.
struct Reference {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // The face reads from this buffer in place, so the buffer must outlive the face until
    // FT_Done_Face runs in the destructor.
    std::vector<std::uint8_t> bytes;

    explicit Reference(std::vector<std::uint8_t> b) : bytes(std::move(b)) {
        EXPECT_EQ(FT_Init_FreeType(&library), 0);
        EXPECT_EQ(FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
    }
    ~Reference() {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    // Converts font units to pixels so that ascender-to-descender spans px pixels: for a span of
    // 2048 units and px 16, k = 16 / 2048.
    double k(std::uint32_t px) const { return px / double(face->ascender - face->descender); }

    struct Glyph {
        double advance = 0;  // font units
        FT_BBox box{};
        double area = 0;  // font units squared
        // False for glyphs with no outline points, such as a space; box and area then stay zero.
        bool outline = false;
    };
    Glyph glyph(char32_t c) const {
        Glyph g;
        // FT_LOAD_NO_SCALE keeps metrics and outline in font units, and a character the font lacks
        // maps to glyph index 0.
        EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_SCALE), 0);
        g.advance = double(face->glyph->metrics.horiAdvance);
        FT_Outline& o = face->glyph->outline;
        g.outline = o.n_points > 0;
        if (!g.outline) return g;
        // Bounding box of the outline's points, which gives the expected texel size and offset.
        FT_Outline_Get_CBox(&o, &g.box);
        // Outer contours and holes wind in opposite directions, so holes subtract and only the
        // overall sign depends on orientation.
        g.area = std::fabs(outline_area(o));
        return g;
    }
    // Signed area of the outline, curves flattened finely.
    static double outline_area(const FT_Outline& o) {
        struct Acc {
            double area = 0, x = 0, y = 0;
            void line(double nx, double ny) {
                // Shoelace term for the edge from the previous point to (nx, ny); summed over a
                // closed contour, these terms give its signed area.
                area += (x * ny - nx * y) / 2;
                x = nx, y = ny;
            }
        } acc;
        FT_Outline_Funcs funcs{};
        funcs.move_to = [](const FT_Vector* to, void* u) {
            auto* a = static_cast<Acc*>(u);
            a->x = double(to->x), a->y = double(to->y);
            return 0;
        };
        funcs.line_to = [](const FT_Vector* to, void* u) {
            static_cast<Acc*>(u)->line(double(to->x), double(to->y));
            return 0;
        };
        funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
            auto* a = static_cast<Acc*>(u);
            const double x0 = a->x, y0 = a->y;
            // Flattens the quadratic into 64 chords, starting from the previous segment's end
            // point.
            for (int i = 1; i <= 64; ++i) {
                const double t = i / 64.0, s = 1 - t;
                a->line(s * s * x0 + 2 * s * t * double(c->x) + t * t * double(to->x),
                        s * s * y0 + 2 * s * t * double(c->y) + t * t * double(to->y));
            }
            return 0;
        };
        funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
            auto* a = static_cast<Acc*>(u);
            const double x0 = a->x, y0 = a->y;
            // Same 64-chord flattening for the cubic Bézier.
            for (int i = 1; i <= 64; ++i) {
                const double t = i / 64.0, s = 1 - t;
                a->line(s * s * s * x0 + 3 * s * s * t * double(c1->x) + 3 * s * t * t * double(c2->x) +
                            t * t * t * double(to->x),
                        s * s * s * y0 + 3 * s * s * t * double(c1->y) + 3 * s * t * t * double(c2->y) +
                            t * t * t * double(to->y));
            }
            return 0;
        };
        // Contours are closed by the decomposer's final line_to back to the start.
        FT_Outline_Decompose(const_cast<FT_Outline*>(&o), &funcs, &acc);
        return acc.area;
    }
};

class TrueType : public font_test::FontTest {
protected:
    void SetUp() override {
        FontTest::SetUp();
        // The bitmap font is built first, so tests can see text fall back to it while no TrueType
        // font is loaded.
        font.build_bitmap(store());
    }
    // Loads the same bytes that Reference opened, so expected and actual values describe one font.
    void load() { ASSERT_TRUE(font.load_ttf(store(), ref.bytes)); }
    std::vector<SpriteDraw> layout(const std::string& text, float x, float y, float size) {
        std::vector<SpriteDraw> ui;
        font.layout_text(TextDraw{.text = text, .x = x, .y = y, .color = {1, 1, 1, 1}, .size = size}, ui);
        return ui;
    }
    const TtfGlyph& cached(char32_t c, std::uint32_t px) {
        // glyph_key combines character and pixel size. An entry holding no value marks a glyph
        // that found no room in the atlas.
        const auto& entry = font.ttf->glyphs.at(glyph_key(c, px));
        EXPECT_TRUE(entry.has_value());
        return *entry;
    }
    Reference ref{font_test::dejavu_bytes()};
};

// Counts captured log lines containing fragment, to check that a message was logged exactly once.
std::size_t count_lines(const engine_core::log::Capture& log, const std::string& fragment) {
    const auto lines = log.lines();
    return std::size_t(std::count_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

}  // namespace

TEST(TtfPixelSize, RoundsHalvesAwayFromZeroWithAFloorOfFourAndSaturates) {
    struct Case {
        float scale;
        std::uint32_t px;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // px is scale × 8 rounded half away from zero, never below 4, and clamped to the uint32 range.
    // For example, 1.56 → 12.48 → 12, 0.5625 → 4.5 → 5, 0.6875 → 5.5 → 6, and 0.25 → 2 → 4. NaN,
    // zero and negatives give 4.
    const Case cases[] = {
        {0.25f, 4},   {1.0f, 8},  {1.56f, 12},  {0.5625f, 5}, {0.6875f, 6}, {0.0f, 4},
        {-3.0f, 4},   {nan, 4},   {-inf, 4},    {inf, std::numeric_limits<std::uint32_t>::max()},
        {1e12f, std::numeric_limits<std::uint32_t>::max()},   {100.0f, 800},
    };
    for (const Case& c : cases) EXPECT_EQ(ttf_pixel_size(c.scale), c.px) << c.scale;
}

TEST(ShelfPacker, PlacesWithAGutterStartsShelvesAndReportsAFullAtlas) {
    struct Case {
        const char* name;
        std::pair<std::uint32_t, std::uint32_t> cursor;
        std::uint32_t row_height, w, h;
        std::optional<ShelfSpot> spot;
        std::pair<std::uint32_t, std::uint32_t> cursor_after;
        std::uint32_t row_height_after;
    };
    // cursor is the next free (x, y), and row_height is the tallest glyph on the current shelf;
    // each glyph keeps a one-texel gutter right and below. A width of 29 at x 2017 fits (2017 + 29
    // + 1 = 2047), but 30 reaches 2048 and opens a shelf at y = 1 + 40 + 1 = 42. At y 2000, a
    // height of 46 fits (2000 + 46 + 1 = 2047) but 47 does not. In the sixth case the new shelf at
    // 1990 + 30 + 1 = 2021 stays in the cursor even though 26 rows do not fit.
    const Case cases[] = {
        {"first glyph", {1, 1}, 0, 12, 17, ShelfSpot{1, 1, 12}, {14, 1}, 17},
        {"stays on the shelf", {2017, 1}, 40, 29, 10, ShelfSpot{2017, 1, 29}, {2047, 1}, 40},
        {"2017 + 30 + 1 = 2048 starts a shelf", {2017, 1}, 40, 30, 10, ShelfSpot{1, 42, 30}, {32, 42}, 10},
        {"fits the last rows", {5, 2000}, 9, 8, 46, ShelfSpot{5, 2000, 8}, {14, 2000}, 46},
        {"full", {5, 2000}, 9, 8, 47, std::nullopt, {5, 2000}, 9},
        {"full after a new shelf", {2040, 1990}, 30, 10, 26, std::nullopt, {1, 2021}, 0},
        {"wider than a shelf is clipped", {100, 50}, 20, 5000, 8, ShelfSpot{1, 71, 2046}, {2048, 71}, 8},
    };
    // The wide case opens a shelf at 50 + 20 + 1 = 71, cuts the glyph to columns 1..2046 and
    // leaves x at 2048. Copies are used because place_on_shelf updates cursor and row_height in
    // place.
    for (const Case& c : cases) {
        auto cursor = c.cursor;
        auto row_height = c.row_height;
        const auto spot = place_on_shelf(cursor, row_height, c.w, c.h);
        ASSERT_EQ(spot.has_value(), c.spot.has_value()) << c.name;
        if (spot) {
            EXPECT_EQ(spot->x, c.spot->x) << c.name;
            EXPECT_EQ(spot->y, c.spot->y) << c.name;
            EXPECT_EQ(spot->width, c.spot->width) << c.name;
        }
        EXPECT_EQ(cursor, c.cursor_after) << c.name;
        EXPECT_EQ(row_height, c.row_height_after) << c.name;
    }
    // After a clipped glyph the next one starts a new shelf below it.
    std::pair<std::uint32_t, std::uint32_t> cursor{2048, 71};
    std::uint32_t row_height = 8;
    // x = 2048 leaves no room, so the glyph opens a shelf at 71 + 8 + 1 = 80.
    const auto next = place_on_shelf(cursor, row_height, 3, 3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->x, 1u);
    EXPECT_EQ(next->y, 80u);
}

TEST_F(TrueType, LoadingInstallsAFreshZeroedAtlasTexture) {
    engine_core::log::Capture log;
    load();
    EXPECT_TRUE(log.contains("INFO engine_render::font: fuente TTF cargada")) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(font.ttf);
    const Ttf& t = *font.ttf;
    // A fresh atlas places its first glyph at (1, 1), keeping the top row and left column as a
    // gutter.
    EXPECT_EQ(t.cursor, (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
    EXPECT_EQ(t.row_height, 0u);
    EXPECT_FALSE(t.dirty);
    EXPECT_FALSE(t.warned);
    EXPECT_TRUE(t.glyphs.empty());
    ASSERT_EQ(t.pixels.size(), 2048u * 2048u * 4u);
    EXPECT_TRUE(std::all_of(t.pixels.begin(), t.pixels.end(), [](std::uint8_t b) { return b == 0; }));
    ASSERT_LT(t.texture_id, store().textures.size());
    ASSERT_TRUE(store().textures[t.texture_id].has_value());
    EXPECT_EQ(store().textures[t.texture_id]->texture, t.texture);
    EXPECT_EQ(t.texture.width(), 2048u);
    EXPECT_EQ(t.texture.height(), 2048u);
    // The TrueType atlas gets its own store slot, separate from the bitmap texture.
    EXPECT_NE(t.texture_id, font.bitmap_texture);
}

TEST_F(TrueType, InvalidBytesAreLoggedWithFreeTypesTextAndKeepTheCurrentFont) {
    const std::vector<std::uint8_t> garbage(256, 'x');
    std::vector<std::uint8_t> cut = ref.bytes;
    cut.resize(300);  // a real header whose tables lie past the end
    const std::vector<std::uint8_t> empty;
    using Bytes = std::vector<std::uint8_t>;
    // Each bad input must fail without installing a TrueType font, so measuring still uses the
    // bitmap: 3 × 8 = 24 for "abc" at scale 1.
    for (const Bytes* bytes : std::array<const Bytes*, 3>{&garbage, &cut, &empty}) {
        engine_core::log::Capture log;
        EXPECT_FALSE(font.load_ttf(store(), *bytes));
        EXPECT_FALSE(font.ttf.has_value());
        EXPECT_EQ(font.text_width("abc", 1.0f), 24.0f);  // the bitmap path
        ASSERT_EQ(count_lines(log, "ERROR engine_render::font: fuente TTF inválida: "), 1u)
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(count_lines(log, "; sigo con la bitmap"), 1u);
        EXPECT_FALSE(log.contains("fuente TTF cargada"));
    }
    {
        engine_core::log::Capture log;
        font.load_ttf(store(), garbage);
        // The logged reason carries FreeType's own error text, here for bytes with no recognised
        // header.
        EXPECT_TRUE(log.contains("fuente TTF inválida: unknown file format; sigo con la bitmap"))
            << ::testing::PrintToString(log.lines());
    }
    // A loaded TrueType font survives a later bad file, cache included.
    load();
    // Laying out "abc" at scale 2 caches three glyphs at px 16, and the failed load must leave
    // them and the texture slot in place.
    layout("abc", 0, 0, 2);
    const TextureId id = font.ttf->texture_id;
    const float width = font.text_width("abc", 2);
    EXPECT_FALSE(font.load_ttf(store(), garbage));
    ASSERT_TRUE(font.ttf);
    EXPECT_EQ(font.ttf->texture_id, id);
    EXPECT_EQ(font.ttf->glyphs.size(), 3u);
    EXPECT_EQ(font.text_width("abc", 2), width);
}

TEST_F(TrueType, ASecondFontReplacesTheFirstAndItsCache) {
    load();
    layout("Hola", 0, 0, 2);
    ASSERT_EQ(font.ttf->glyphs.size(), 4u);
    const TextureId first = font.ttf->texture_id;
    load();
    const Ttf& t = *font.ttf;
    EXPECT_TRUE(t.glyphs.empty());
    EXPECT_EQ(t.cursor, (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
    EXPECT_EQ(t.row_height, 0u);
    EXPECT_FALSE(t.dirty);
    EXPECT_NE(t.texture_id, first);
    EXPECT_TRUE(store().textures.at(first).has_value());  // the old slot stays allocated
    layout("H", 0, 0, 2);
    // A uv.x of 1/2048 shows the new atlas placing its first glyph at the starting cursor again;
    // scale 2 gives px 16.
    EXPECT_EQ(cached(U'H', 16).uv.x, 1.0f / 2048.0f);
}

TEST_F(TrueType, WidthsAndLineHeightComeFromTheUnscaledFont) {
    load();
    const engine_core::TextMetrics& metrics = font;
    // 0.1 hits the px floor of 4.
    for (float scale : {1.0f, 1.56f, 3.0f, 0.1f}) {
        const std::uint32_t px = ttf_pixel_size(scale);
        const double k = ref.k(px);
        auto line = [&](std::u32string s) {
            double w = 0;
            // Each advance is rounded to whole pixels before summing, so the width is the sum of
            // rounded advances, not the rounded sum.
            for (char32_t c : s) w += std::round(k * ref.glyph(c).advance);
            return float(w);
        };
        const float first = line(U"Wi"), second = line(U"mmm");
        ASSERT_GT(second, first) << scale;
        // A multi-line string measures as its widest line, whichever line comes first.
        EXPECT_EQ(metrics.text_width("Wi\nmmm", scale), second) << scale;
        EXPECT_EQ(metrics.text_width("mmm\nWi", scale), second) << scale;
        EXPECT_EQ(metrics.text_width("Wi", scale), first) << scale;
        EXPECT_EQ(metrics.text_width("ñú", scale), line(U"ñú")) << scale;
        // An unmapped character measures as glyph 0.
        FT_Load_Glyph(ref.face, 0, FT_LOAD_NO_SCALE);
        const float notdef = float(std::round(k * double(ref.face->glyph->metrics.horiAdvance)));
        ASSERT_GT(notdef, 0.0f);
        EXPECT_EQ(metrics.text_width("\U0010FFFD", scale), notdef) << scale;
        EXPECT_EQ(metrics.text_width("", scale), 0.0f);
        // A lone line break has nothing to measure.
        EXPECT_EQ(metrics.text_width("\n", scale), 0.0f);
        // Line height is max(height, ascender - descender) in font units, scaled by k and rounded;
        // a negative gap is ignored.
        const double gap = double(ref.face->height) - double(ref.face->ascender - ref.face->descender);
        EXPECT_EQ(metrics.line_height(scale),
                  float(std::round((ref.face->ascender - ref.face->descender + std::max(gap, 0.0)) * k)))
            << scale;
    }
}

TEST_F(TrueType, GlyphTexelsMatchFreeTypesBoxAdvanceAndOutlineArea) {
    load();
    const std::uint32_t px = 40;  // scale 5
    const double k = ref.k(px);
    const auto ui = layout("Ag&", 0, 0, 5.0f);
    ASSERT_EQ(ui.size(), 3u);
    const Ttf& t = *font.ttf;
    std::uint32_t expect_x = 1;
    for (char32_t c : {U'A', U'g', U'&'}) {
        SCOPED_TRACE(std::to_string(std::uint32_t(c)));
        const Reference::Glyph r = ref.glyph(c);
        const TtfGlyph& g = cached(c, px);
        // Font y points up and atlas y points down, so the top comes from -yMax. Flooring the
        // top-left and ceiling the bottom-right make the box cover every pixel the outline
        // touches.
        const double left = std::floor(r.box.xMin * k), top = std::floor(-r.box.yMax * k);
        const double w = std::ceil(r.box.xMax * k) - left, h = std::ceil(-r.box.yMin * k) - top;
        EXPECT_EQ(g.size, glm::vec2(float(w), float(h)));
        EXPECT_EQ(g.offset, glm::vec2(float(left), float(top)));
        // The cached advance stays unrounded; the pen rounds it when it moves.
        EXPECT_FLOAT_EQ(g.advance, float(r.advance * k));
        // Shelf order from (1, 1) with a one-texel gutter.
        const auto x0 = std::uint32_t(std::lround(g.uv.x * 2048)), y0 = std::uint32_t(std::lround(g.uv.y * 2048));
        EXPECT_EQ(x0, expect_x);
        EXPECT_EQ(y0, 1u);
        EXPECT_EQ(g.uv, glm::vec4(x0 / 2048.0f, y0 / 2048.0f, (x0 + w) / 2048.0f, (y0 + h) / 2048.0f));
        expect_x += std::uint32_t(w) + 1;

        // Coverage: white texels whose alpha adds up to the outline's area at
        // this size, the box touched on every side, nothing outside it.
        double coverage = 0;
        std::uint32_t ink_top = h, ink_bottom = 0, ink_left = w, ink_right = 0;
        // Runs one texel beyond the box on every side to check the gutter. x0 and y0 are at least
        // 1, so x0 - 1 does not wrap.
        for (std::uint32_t y = y0 - 1; y <= y0 + h; ++y)
            for (std::uint32_t x = x0 - 1; x <= x0 + w; ++x) {
                const std::uint8_t* p = &t.pixels[(std::size_t(y) * 2048 + x) * 4];
                const bool inside = x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
                if (!inside) {
                    ASSERT_EQ(p[3], 0) << "gutter texel " << x << "," << y;
                    continue;
                }
                ASSERT_TRUE(p[0] == 255 && p[1] == 255 && p[2] == 255);
                coverage += p[3] / 255.0;
                if (p[3] > 0) {
                    ink_top = std::min(ink_top, y - y0), ink_bottom = std::max(ink_bottom, y - y0);
                    ink_left = std::min(ink_left, x - x0), ink_right = std::max(ink_right, x - x0);
                }
            }
        // The tolerance is 1% of the expected area plus one texel's worth of alpha, allowing for
        // antialiasing and the flattened reference curves.
        EXPECT_NEAR(coverage, r.area * k * k, 0.01 * r.area * k * k + 1.0);
        EXPECT_EQ(ink_top, 0u);
        EXPECT_EQ(ink_left, 0u);
        EXPECT_EQ(ink_bottom, std::uint32_t(h) - 1);
        EXPECT_EQ(ink_right, std::uint32_t(w) - 1);
    }

    // The GPU texture matches the CPU atlas after the flush.
    font.flush_atlas(queue());
    EXPECT_FALSE(t.dirty);
    // Covers row 0's gutter, the shelf's row_height rows from y = 1 and the gutter row below them;
    // columns 0..expect_x hold every placed glyph and its gutter.
    const std::uint32_t rows = t.row_height + 2;
    const auto gpu = store_texels(t.texture_id, 0, 0, expect_x + 1, rows);
    for (std::uint32_t y = 0; y < rows; ++y)
        for (std::uint32_t x = 0; x <= expect_x; ++x)
            for (int ch = 0; ch < 4; ++ch)
                ASSERT_EQ(gpu[(std::size_t(y) * (expect_x + 1) + x) * 4 + ch],
                          t.pixels[(std::size_t(y) * 2048 + x) * 4 + ch])
                    << x << "," << y;
}

TEST_F(TrueType, LayoutPutsQuadsOnTheRoundedPenAndBaseline) {
    load();
    const float scale = 2.3f;  // px 18
    const std::uint32_t px = ttf_pixel_size(scale);
    const double k = ref.k(px);
    const float x = 10.6f, y = 20.4f;
    const auto ui = layout("T a\n\U0010FFFDy", x, y, scale);
    // Each line break moves the baseline down by the rounded line height.
    const double step = std::round(font.line_height(scale));
    struct Want {
        char32_t c;
        double pen, baseline;
    };
    // The pen starts at the rounded x, and the first baseline sits the rounded ascender below the
    // rounded y: x 10.6 gives pen 11, and y 20.4 starts from 20.
    double pen = std::round(x), baseline = std::round(y) + std::round(double(ref.face->ascender) * k);
    std::vector<Want> want;
    for (char32_t c : std::u32string(U"T a\n\U0010FFFDy")) {
        if (c == U'\n') {
            baseline += step, pen = std::round(x);
            continue;
        }
        const Reference::Glyph r = ref.glyph(c);  // unmapped: glyph 0's metrics
        if (r.outline) want.push_back({c, pen, baseline});
        pen += std::round(r.advance * k);
    }
    ASSERT_EQ(ui.size(), want.size());  // the space pushes nothing
    for (std::size_t i = 0; i < ui.size(); ++i) {
        const TtfGlyph& g = cached(want[i].c, px);
        EXPECT_EQ(ui[i].texture, font.ttf->texture_id);
        // Quad centre = pen + glyph offset + half the glyph size, with the offset measured from
        // the pen on the baseline.
        EXPECT_EQ(ui[i].pos, glm::vec2(float(want[i].pen) + g.offset.x + g.size.x / 2,
                                       float(want[i].baseline) + g.offset.y + g.size.y / 2))
            << i;
        EXPECT_EQ(ui[i].size, g.size);
        // v is flipped: uv_min takes the bottom edge uv.w, and uv_max takes the top edge uv.y.
        EXPECT_EQ(ui[i].uv_min, glm::vec2(g.uv.x, g.uv.w));
        EXPECT_EQ(ui[i].uv_max, glm::vec2(g.uv.z, g.uv.y));
    }
    // The space is cached as a blank glyph with only its advance.
    const TtfGlyph& space = cached(U' ', px);
    EXPECT_EQ(space.size, glm::vec2(0));
    EXPECT_EQ(space.uv, glm::vec4(0));
    EXPECT_EQ(space.offset, glm::vec2(0));
    EXPECT_FLOAT_EQ(space.advance, float(ref.glyph(U' ').advance * k));
}

TEST_F(TrueType, AFullAtlasWarnsOnceAndItsMissingGlyphsTakeNoSpace) {
    load();
    engine_core::log::Capture log;
    const float scale = 60.0f;  // px 480: a few dozen glyphs fill the atlas
    const std::string texts[] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", "0123456789@#%&"};
    // Repeating the texts over three frames asks again for glyphs that did not fit, and that must
    // not log again.
    for (int frame = 0; frame < 3; ++frame) {
        for (const std::string& text : texts) layout(text, 0, 0, scale);
        font.flush_atlas(queue());
    }
    const Ttf& t = *font.ttf;
    EXPECT_TRUE(t.warned);
    EXPECT_EQ(count_lines(log, "WARN engine_render::font: atlas de fuente lleno: faltan glifos"), 1u)
        << ::testing::PrintToString(log.lines());
    const std::uint32_t px = 480;
    std::size_t missing = 0;
    char32_t lost = 0;
    for (char c : texts[2])
        if (!t.glyphs.at(glyph_key(char32_t(c), px))) ++missing, lost = char32_t(c);
    // Glyphs that found no room are still cached, as entries holding no value. The digits and
    // symbols come last, so some of them must be among these.
    ASSERT_GT(missing, 0u);
    // Glyphs already placed keep drawing; a missing one neither draws nor
    // moves the pen.
    std::string text = "A";
    text += char(lost);
    text += "A";
    const auto ui = layout(text, 0, 0, scale);
    ASSERT_EQ(ui.size(), 2u);
    // Both quads show the same glyph, so their centres differ by exactly one rounded A advance,
    // with nothing added for the lost glyph.
    EXPECT_EQ(ui[1].pos.x - ui[0].pos.x, std::round(cached(U'A', px).advance));
    // Measuring still uses the font's advances, whatever the atlas holds.
    const double k = ref.k(px);
    EXPECT_EQ(font.text_width(text, scale),
              float(2 * std::round(k * ref.glyph(U'A').advance) + std::round(k * ref.glyph(lost).advance)));
    EXPECT_EQ(count_lines(log, "atlas de fuente lleno"), 1u);
    // Every texel written lies inside the atlas rows the shelves used.
    EXPECT_LT(t.cursor.second, 2048u);
}

TEST_F(TrueType, SteadyTextRasterisesAndUploadsNothing) {
    load();
    const std::string texts[] = {"Puntos: 120", "Vida ♥ 3/5", "¿Listo?"};
    auto frame = [&] {
        std::vector<SpriteDraw> ui;
        for (const std::string& s : texts)
            font.layout_text(TextDraw{.text = s, .x = 4, .y = 4, .color = {1, 1, 1, 1}, .size = 2}, ui);
        font.flush_atlas(queue());
        return ui.size();
    };
    const std::size_t quads = frame();
    EXPECT_GT(font.counters.glyphs_rasterised, 0u);
    EXPECT_EQ(font.counters.uploads, 1u);  // one upload for the whole frame
    // Only the band of rows the new glyphs touched went up.
    EXPECT_EQ(font.counters.upload_bytes, std::uint64_t(font.ttf->row_height) * 2048 * 4);
    // Waits for the GPU so that the snapshots below start from an idle device.
    device().poll(engine_rhi::Maintain::Wait);
    const FontCounters before = font.counters;
    const engine_rhi::DeviceCounters gpu_before = device().counters();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(frame(), quads);
    EXPECT_EQ(font.counters.glyphs_rasterised, before.glyphs_rasterised);
    EXPECT_EQ(font.counters.uploads, before.uploads);
    EXPECT_FALSE(font.ttf->dirty);
    const engine_rhi::DeviceCounters gpu_after = device().counters();
    EXPECT_EQ(gpu_after.objects_created, gpu_before.objects_created);
    EXPECT_EQ(gpu_after.memory_allocations, gpu_before.memory_allocations);
    // A new glyph later costs one more upload, at the next flush only.
    std::vector<SpriteDraw> ui;
    font.layout_text(TextDraw{.text = "Z", .size = 2}, ui);
    font.flush_atlas(queue());
    // The second flush finds nothing dirty and uploads nothing.
    font.flush_atlas(queue());
    EXPECT_EQ(font.counters.uploads, before.uploads + 1);
    EXPECT_EQ(font.counters.glyphs_rasterised, before.glyphs_rasterised + 1);
}

TEST_F(TrueType, AGlyphWiderThanTheAtlasIsClippedToItsShelfRow) {
    load();
    layout("a", 0, 0, 2);  // a small glyph first, so the wide one starts a shelf
    const Ttf& t = *font.ttf;
    const std::uint32_t first_row_height = t.row_height;
    const float scale = 400.0f;  // px 3200: the em dash is about 2750 pixels wide
    const auto ui = layout("\u2014", 0, 0, scale);
    ASSERT_EQ(ui.size(), 1u);
    const TtfGlyph& g = cached(U'\u2014', 3200);
    const Reference::Glyph r = ref.glyph(U'\u2014');
    const double k = ref.k(3200);
    // Confirms that the unclipped box really is wider than the atlas at px 3200.
    ASSERT_GT(std::ceil(r.box.xMax * k) - std::floor(r.box.xMin * k), 2048.0);
    // The small glyph's shelf starts at y = 1, so the wide glyph's shelf starts at 1 + that row
    // height + 1.
    const std::uint32_t y0 = 1 + first_row_height + 1, h = std::uint32_t(g.size.y);
    // Columns 1..2046 leave a one-texel gutter on each side of the 2048-wide atlas.
    EXPECT_EQ(g.size.x, 2046.0f);
    EXPECT_EQ(g.uv, glm::vec4(1 / 2048.0f, y0 / 2048.0f, 2047 / 2048.0f, (y0 + h) / 2048.0f));
    // Its texels stay within columns 1..2046 of its own rows.
    for (std::uint32_t y = y0 - 1; y <= y0 + h; ++y)
        for (std::uint32_t x = 0; x < 2048; ++x) {
            const bool mine = y >= y0 && y < y0 + h && x >= 1 && x <= 2046;
            const std::uint8_t a = t.pixels[(std::size_t(y) * 2048 + x) * 4 + 3];
            // Outside its columns in its own rows, and in the gutter row below them, alpha must be
            // zero.
            if (!mine && y >= y0) {
                ASSERT_EQ(a, 0) << x << "," << y;
            }
            if (mine && x > 1 && y == y0 + h / 2) {
                ASSERT_EQ(a, 255) << x << "," << y;  // the bar runs on to the cut
            }
        }
    // The next glyph goes on a new shelf below it.
    layout("b", 0, 0, 2);
    // The wide glyph left x at 2048, so b opens a shelf one gutter row below it.
    EXPECT_EQ(cached(U'b', 16).uv.y, float(y0 + h + 1) / 2048.0f);

    // Sizes beyond any atlas draw nothing and break nothing.
    for (float huge : {20000.0f, std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(layout("\u2014Hola", 0, 0, huge).empty()) << huge;
        EXPECT_TRUE(std::isfinite(font.text_width("Hola", huge)));
    }
}
