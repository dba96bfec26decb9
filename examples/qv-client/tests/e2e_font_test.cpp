// End-to-end run of the client's text: a plugin measures a text with the
// renderer's TrueType font (the demo's DejaVu Sans), draws it and logs the
// width; the width is the font's and the glyphs show in the window.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace fs = std::filesystem;
using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Clears to black, draws "Hola mundo" at (560, 520), scale 3, in white on
// every update and logs "ancho NNNN" (the measured width, whole pixels) on
// the first.
const char* MEASURE_AND_DRAW = R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_text_width" (func $width (param i32 i32 f32) (result f32)))
  (import "env" "host_draw_text" (func $draw (param i32 i32 f32 f32 f32 f32 f32 f32 f32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "ancho 0000")
  (data (i32.const 16) "Hola mundo")
  (global $n (mut i32) (i32.const 0))
  (func $digit (param $at i32) (param $v i32)
    (i32.store8 (local.get $at) (i32.add (i32.const 48) (i32.rem_u (local.get $v) (i32.const 10)))))
  (func (export "update") (local $w i32)
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (call $clear (f32.const 0) (f32.const 0) (f32.const 0))
    (call $draw (i32.const 16) (i32.const 10) (f32.const 560) (f32.const 520) (f32.const 3)
                (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1))
    (if (i32.eq (global.get $n) (i32.const 1))
      (then
        (local.set $w (i32.trunc_f32_s (call $width (i32.const 16) (i32.const 10) (f32.const 3))))
        (call $digit (i32.const 6) (i32.div_u (local.get $w) (i32.const 1000)))
        (call $digit (i32.const 7) (i32.div_u (local.get $w) (i32.const 100)))
        (call $digit (i32.const 8) (i32.div_u (local.get $w) (i32.const 10)))
        (call $digit (i32.const 9) (local.get $w))
        (call $log (i32.const 0) (i32.const 10))))))
)";

constexpr float X = 560, Y = 520, SCALE = 3;

// A glyph's box on screen and its advance, from DejaVu Sans read directly
// through FreeType: px = nearest(8 x scale), k = px / (ascender - descender)
// in font units, pen and baseline rounded.
struct GlyphBox {
    int x0, y0, x1, y1;  // half-open, window pixels
};
struct Expected {
    int width = 0;
    std::vector<GlyphBox> boxes;
};

Expected expected_layout(const std::string& font_file, const std::string& text) {
    Expected out;
    FT_Library lib;
    FT_Face face;
    EXPECT_EQ(FT_Init_FreeType(&lib), 0);
    EXPECT_EQ(FT_New_Face(lib, font_file.c_str(), 0, &face), 0);
    const double px = std::round(8.0 * SCALE);
    const double k = px / double(face->ascender - face->descender);
    double pen = std::round(X);
    const double baseline = std::round(Y) + std::round(face->ascender * k);
    for (char c : text) {
        EXPECT_EQ(FT_Load_Char(face, FT_ULong(c), FT_LOAD_NO_SCALE), 0);
        const double advance = double(face->glyph->metrics.horiAdvance) * k;
        if (face->glyph->outline.n_points > 0) {
            FT_BBox b;
            FT_Outline_Get_CBox(&face->glyph->outline, &b);
            const int left = int(std::floor(b.xMin * k)), top = int(std::floor(-b.yMax * k));
            const int right = int(std::ceil(b.xMax * k)), bottom = int(std::ceil(-b.yMin * k));
            out.boxes.push_back({int(pen) + left, int(baseline) + top, int(pen) + right, int(baseline) + bottom});
        }
        out.width += int(std::round(advance));
        pen += std::round(advance);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return out;
}

// The window's pixels in a rectangle as grey levels (the smallest of the
// three channels), row-major; empty when the window is not found.
std::vector<int> window_region(const Xvfb& x, int x0, int y0, int w, int h) {
    std::vector<int> out;
    for (const auto& p : window_pixels(x, "Quorvane", x0, y0, w, h)) out.push_back(std::min({p[0], p[1], p[2]}));
    return out;
}

}  // namespace

using FontE2E = ClientTest;

TEST_F(FontE2E, PluginMeasuresWithTheTrueTypeFontAndItsGlyphsShowInTheWindow) {
    write_root(run.root, {{"text", MEASURE_AND_DRAW}});
    fs::create_directories(run.root / "assets" / "fonts");
    fs::copy_file(QV_E2E_FONT_FILE, run.root / "assets" / "fonts" / "DejaVuSans.ttf");
    start_client(run, xvfb);

    const Expected want = expected_layout(QV_E2E_FONT_FILE, "Hola mundo");
    ASSERT_NE(want.width, 8 * 3 * 10);  // differs from what the bitmap font gives
    char line[32];
    std::snprintf(line, sizeof line, "ancho %04d", want.width);
    ASSERT_TRUE(run.wait_for(line)) << "want " << line << "\n" << run.log();
    EXPECT_NE(run.log().find("fuente TTF cargada"), std::string::npos);

    // Every glyph box holds bright pixels, and the text's band is black
    // outside the boxes.
    const int rx = int(X) - 4, ry = int(Y) - 4, rw = want.width + 8, rh = 40;
    std::vector<int> grey;
    auto inside_box = [&](int x, int y) {
        for (const GlyphBox& b : want.boxes)
            if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) return true;
        return false;
    };
    auto check = [&](bool report) {
        std::size_t missing = 0, stray = 0;
        for (const GlyphBox& b : want.boxes) {
            int bright = 0;
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x) bright += grey[std::size_t((y - ry) * rw + (x - rx))] > 200;
            if (bright < 3) {
                ++missing;
                if (report) ADD_FAILURE() << "no glyph in box " << b.x0 << "," << b.y0 << " - " << b.x1 << "," << b.y1;
            }
        }
        for (int y = ry; y < ry + rh; ++y)
            for (int x = rx; x < rx + rw; ++x)
                if (!inside_box(x, y) && grey[std::size_t((y - ry) * rw + (x - rx))] > 8) {
                    if (report && ++stray <= 5) ADD_FAILURE() << "stray ink at " << x << "," << y;
                    else ++stray;
                }
        return missing == 0 && stray == 0;
    };
    bool ok = false;
    for (const Patience wait; !wait.over() && !ok;) {
        grey = window_region(xvfb, rx, ry, rw, rh);
        ok = grey.size() == std::size_t(rw) * rh && check(false);
        if (!ok) std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(grey.size(), std::size_t(rw) * rh) << "window not found";
    if (!ok) check(true);
    EXPECT_TRUE(ok) << run.log();
    EXPECT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}
