/*
 * Checks the built-in 8 × 8 bitmap font from start to finish: the character list, each character's
 * row bytes, the CPU atlas built from them, the copy uploaded into the asset store, and the quads
 * and metrics that layout and measuring produce. expect_glyph_at is the shared check that one 10 ×
 * 10 atlas cell holds a glyph's rows inside a transparent one-texel border. The BitmapFont fixture
 * builds the bitmap font into a fresh store in SetUp, so each TEST_F starts from the same texture
 * and glyph table. The plain TESTs call the free functions and need no GPU.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_render/font.hpp"
#include "font_support.hpp"

using namespace engine_render::font;
using engine_core::draw::SpriteDraw;
using engine_core::draw::TextDraw;
using Rows = std::array<std::uint8_t, 8>;

namespace {

// The atlas texels of one 8 x 8 glyph drawn from its row bytes (bit b is
// pixel column b), in a 160-texel-wide RGBA8 atlas.
void expect_glyph_at(const std::vector<std::uint8_t>& atlas, std::uint32_t cx, std::uint32_t cy, const Rows& rows,
                     const char* name) {
    // Walks the whole 10 × 10 cell, not just the 8 × 8 glyph, so a stray texel in the border also
    // fails.
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 10; ++x) {
            const bool inside = x >= 1 && x <= 8 && y >= 1 && y <= 8;
            // Bit x - 1 of row y - 1 lights texel (x, y): with row byte 0x01, only the texel at x
            // = 1 is set. The inside test is evaluated first, so rows is never indexed with an
            // unsigned y - 1 that wrapped at y = 0.
            const bool set = inside && (rows[y - 1] >> (x - 1)) & 1;
            const std::uint8_t v = set ? 255 : 0;
            const std::uint8_t* t = &atlas[((cy + y) * 160 + cx + x) * 4];
            // All four channels must match, so glyph texels are opaque white and every other texel
            // is fully transparent black.
            ASSERT_TRUE(t[0] == v && t[1] == v && t[2] == v && t[3] == v)
                << name << " cell texel (" << x << ", " << y << ") = " << int(t[0]) << "," << int(t[3]);
        }
}

// Expected row bytes for three glyphs, checked directly against bitmap_rows and then looked for in
// their atlas cells.
constexpr Rows CAPITAL_A = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
constexpr Rows CAPITAL_N_TILDE = {0x3F, 0x00, 0x33, 0x37, 0x3F, 0x3B, 0x33, 0x00};
constexpr Rows INVERTED_QUESTION = {0x0C, 0x00, 0x0C, 0x06, 0x03, 0x33, 0x1E, 0x00};

class BitmapFont : public font_test::FontTest {
protected:
    void SetUp() override {
        FontTest::SetUp();
        // Builds the atlas texture and glyph rectangles into the fixture's store before any test
        // body runs.
        font.build_bitmap(store());
    }
    std::vector<SpriteDraw> layout(const std::string& text, float x, float y, float size = 1.0f) {
        std::vector<SpriteDraw> ui;
        // A non-default colour, so the tests can see it carried onto each quad unchanged.
        font.layout_text(TextDraw{.text = text, .x = x, .y = y, .color = {0.2f, 0.4f, 0.6f, 0.8f}, .size = size}, ui);
        return ui;
    }
};

}  // namespace

TEST(BitmapGlyphs, CharacterSetIsPrintableAsciiThenTheTwentySpanishAndTypographicMarks) {
    std::u32string want;
    // 95 printable ASCII code points followed by 20 more make the 115 characters the atlas holds.
    for (char32_t c = 0x20; c <= 0x7E; ++c) want += c;
    want += U"¡¿ÁÉÍÓÚÑÜáéíóúñü°·«»";
    const auto set = bitmap_charset();
    EXPECT_EQ(std::u32string(set.begin(), set.end()), want);
}

TEST(BitmapGlyphs, GivenPatternsAreExactAndEveryOtherCharacterHasItsOwnVisiblePattern) {
    EXPECT_EQ(bitmap_rows(U'A'), CAPITAL_A);
    EXPECT_EQ(bitmap_rows(U'Ñ'), CAPITAL_N_TILDE);
    EXPECT_EQ(bitmap_rows(U'¿'), INVERTED_QUESTION);
    EXPECT_EQ(bitmap_rows(U' '), Rows{});
    // A complete font: nothing but the space is blank, and no two characters
    // share a picture.
    std::set<Rows> seen;
    // Every pattern goes into one set, so a duplicate makes insert return false and the message
    // names the repeating code point.
    for (char32_t c : bitmap_charset()) {
        const Rows r = bitmap_rows(c);
        if (c != U' ') {
            EXPECT_NE(r, Rows{}) << "U+" << std::hex << std::uint32_t(c) << " is blank";
        }
        EXPECT_TRUE(seen.insert(r).second) << "U+" << std::hex << std::uint32_t(c) << " repeats a pattern";
    }
    // Characters outside the set have no pattern.
    for (char32_t c : {U'\u20AC', U'À', U'\u0000', U'\u007F', U'\u00A0'}) EXPECT_EQ(bitmap_rows(c), Rows{});
}

TEST(BitmapGlyphs, AtlasPutsEachCharacterInItsCellWithATransparentBorder) {
    const std::vector<std::uint8_t> atlas = bitmap_atlas_texels();
    // The atlas is 16 cells of 10 texels across and 8 rows of 10 down, since 115 characters need
    // ceil(115 / 16) = 8 rows.
    ASSERT_EQ(atlas.size(), 160u * 80u * 4u);
    // "A" is index 33: column 1, row 2. "Ñ" is index 102: column 6, row 6.
    expect_glyph_at(atlas, 10, 20, CAPITAL_A, "A");
    expect_glyph_at(atlas, 60, 60, CAPITAL_N_TILDE, "Ñ");
    // A cell's origin is ((i % 16) * 10, (i / 16) * 10). Index 96 is column 0, row 6, so its cell
    // starts at (0, 60). The empty cells 115..127 are columns 3 to 15 of row 7.
    expect_glyph_at(atlas, 0, 60, INVERTED_QUESTION, "¿");  // index 96
    // Cells 115..127 stay empty.
    for (std::uint32_t i = 115; i < 128; ++i) expect_glyph_at(atlas, (i % 16) * 10, (i / 16) * 10, Rows{}, "empty");
}

TEST_F(BitmapFont, StoreTextureHoldsTheAtlasAndRectanglesNameEveryCell) {
    ASSERT_LT(font.bitmap_texture, store().textures.size());
    const auto& slot = store().textures[font.bitmap_texture];
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->texture.width(), 160u);
    EXPECT_EQ(slot->texture.height(), 80u);
    // Reads the uploaded texture back through its bind group and expects it to equal the CPU atlas
    // byte for byte.
    const std::vector<std::uint8_t> gpu = store_texels(font.bitmap_texture, 0, 0, 160, 80);
    expect_glyph_at(gpu, 10, 20, CAPITAL_A, "A on the GPU");
    expect_glyph_at(gpu, 60, 60, CAPITAL_N_TILDE, "Ñ on the GPU");
    EXPECT_EQ(gpu, bitmap_atlas_texels());

    ASSERT_EQ(font.bitmap_glyphs.size(), 115u);
    const auto set = bitmap_charset();
    for (std::size_t i = 0; i < set.size(); ++i) {
        const float c = float(i % 16), r = float(i / 16);
        // Each rectangle covers only the 8 × 8 interior of its cell: for A (column 1, row 2) that
        // is u 11/160..19/160 and v 21/80..29/80.
        EXPECT_EQ(font.bitmap_glyphs.at(set[i]),
                  glm::vec4((10 * c + 1) / 160.0f, (10 * r + 1) / 80.0f, (10 * c + 9) / 160.0f, (10 * r + 9) / 80.0f));
    }
}

TEST_F(BitmapFont, CapitalAAtTenTwentyIsAnEightPixelQuadWithFlippedUv) {
    const auto ui = layout("A", 10, 20);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0].texture, font.bitmap_texture);
    // The pen position is the quad's top-left corner, so the 8 × 8 quad's centre is (10 + 4, 20 +
    // 4).
    EXPECT_EQ(ui[0].pos, glm::vec2(14, 24));
    EXPECT_EQ(ui[0].size, glm::vec2(8, 8));
    EXPECT_EQ(ui[0].rot, 0.0f);
    EXPECT_EQ(ui[0].color, glm::vec4(0.2f, 0.4f, 0.6f, 0.8f));
    // The v range is swapped: uv_min.y holds the cell's bottom edge, 29/80, and uv_max.y holds its
    // top edge, 21/80.
    EXPECT_EQ(ui[0].uv_min, glm::vec2(11 / 160.0f, 29 / 80.0f));
    EXPECT_EQ(ui[0].uv_max, glm::vec2(19 / 160.0f, 21 / 80.0f));
}

TEST_F(BitmapFont, SpacesUnmappedCharactersAndLineBreaksMoveThePenOnly) {
    struct Case {
        std::string text;
        float size;
        std::vector<glm::vec2> centres;
    };
    // Each character moves the pen 8 × size, and a line break returns it to x and moves it down 8
    // × size. For "\nÑ" at size 2, the 16-wide quad on the second line is centred at (10 + 8, 20 +
    // 16 + 8). For "x" at 1.5, the 12-wide quad is centred at (16, 26).
    const Case cases[] = {
        {"A\u20ACA", 1, {{14, 24}, {30, 24}}},   // the euro sign leaves a gap of 8
        {"A A", 1, {{14, 24}, {30, 24}}},
        {"ab\ncd", 1, {{14, 24}, {22, 24}, {14, 32}, {22, 32}}},
        {"\nÑ", 2, {{18, 44}}},                  // scale 2: e = 16, not rounded
        {"x", 1.5f, {{16, 26}}},
    };
    for (const Case& c : cases) {
        const auto ui = layout(c.text, 10, 20, c.size);
        ASSERT_EQ(ui.size(), c.centres.size()) << c.text;
        for (std::size_t i = 0; i < ui.size(); ++i) {
            EXPECT_EQ(ui[i].pos, c.centres[i]) << c.text << " glyph " << i;
            EXPECT_EQ(ui[i].size, glm::vec2(8 * c.size)) << c.text;
        }
    }
}

TEST_F(BitmapFont, WidthCountsCharactersLineBreaksIncluded) {
    // Binding a TextMetrics reference checks that Font is usable through that interface.
    const engine_core::TextMetrics& metrics = font;
    struct Case {
        std::string text;
        float scale, width;
    };
    // Width is 8 × scale per code point, line breaks and unmapped characters included: "ab\ncd" is
    // 5 × 8 = 40, "Ñandú" is 5 code points though 7 UTF-8 bytes, and "a€" at 0.5 is 2 × 4 = 8.
    const Case cases[] = {
        {"abcd", 2, 64}, {"ab\ncd", 1, 40}, {"Ñandú", 1, 40}, {"", 3, 0}, {"a\u20AC", 0.5f, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(metrics.text_width(c.text, c.scale), c.width) << c.text;
    // Line height is 8 × scale.
    EXPECT_EQ(metrics.line_height(2), 16.0f);
    EXPECT_EQ(metrics.line_height(1), 8.0f);
}
