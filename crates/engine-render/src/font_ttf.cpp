// TrueType fonts through FreeType: loading, metrics in font units, glyphs
// rasterised on demand into a shelf-packed 2048 x 2048 atlas.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include "engine_core/log.hpp"
#include "engine_render/font.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "font_ttf.hpp"
#include "font_utf8.hpp"

namespace engine_render::font {

namespace {

// FreeType's own error names: Debian's library is built without the texts
// that FT_Error_String would return.
#undef FTERRORS_H_
// With these three macros defined, including FT_ERRORS_H expands every FreeType error into a
// {code, text} entry and ends the array with a {0, nullptr} sentinel. Undefining the include guard
// lets the header expand again.
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST \
    { 0, nullptr }        \
    }                     \
    ;
constexpr struct {
    int code;
    const char* text;
} FT_ERROR_TEXTS[] =
#include FT_ERRORS_H

const std::shared_ptr<spdlog::logger>& log() {
    // Created on the first call and shared by every later one.
    static const std::shared_ptr<spdlog::logger> logger = engine_core::log::get("engine_render::font");
    return logger;
}

double nearest(double x) { return std::round(x); }  // halves away from zero

constexpr std::uint32_t LATIN = 256;  // characters whose metrics are kept at hand

}  // namespace

// The parsed face and what the metrics need of it on every call.
struct TtfFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // Must live as long as face, which is why it sits in the same object and is destroyed after
    // FT_Done_Face.
    std::vector<std::uint8_t> bytes;  // FreeType reads the face from here
    double ascender = 0.0;            // font units, y up
    double descender = 0.0;           // negative
    double line_gap = 0.0;
    // These tables are filled once in load_ttf, so characters below 256 skip FreeType's lookups on
    // every measure.
    std::array<FT_UInt, LATIN> latin_glyph{};
    std::array<FT_Fixed, LATIN> latin_advance{};
    std::vector<std::uint8_t> coverage;  // rasteriser output, reused

    TtfFace() = default;
    TtfFace(const TtfFace&) = delete;
    TtfFace& operator=(const TtfFace&) = delete;
    // The face is released before the library that owns it.
    ~TtfFace() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    FT_UInt glyph_index(char32_t c) const {
        return c < LATIN ? latin_glyph[c] : FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
    }
    // Horizontal advance in font units; 0 when the font gives none.
    FT_Fixed advance_units(FT_UInt glyph) const {
        FT_Fixed adv = 0;
        if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
        return adv;
    }
    FT_Fixed char_advance(char32_t c) const {
        return c < LATIN ? latin_advance[c] : advance_units(glyph_index(c));
    }
    // Pixels per font unit, mapping the ascender-to-descender span onto px. With an ascender of
    // 1900, a descender of -500 and 24 px, the result is 24 / 2400 = 0.01.
    double scale_for(std::uint32_t px) const { return double(px) / (ascender - descender); }
};

std::string_view freetype_error_text(int error) {
    // FT_Error_String returns null when the library lacks its texts. The local table is then
    // searched, and its sentinel is skipped by the text check.
    if (const char* s = FT_Error_String(error)) return s;
    for (const auto& e : FT_ERROR_TEXTS)
        if (e.text && e.code == error) return e.text;
    return "unknown error";
}

std::uint32_t ttf_pixel_size(float scale) {
    const double px = nearest(8.0 * double(scale));
    if (!(px >= 4.0)) return 4;  // NaN too
    if (px >= double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(px);
}

// Packs glyphs left to right in shelves. cursor is the next free x and y, row_height is the
// tallest glyph on the current shelf, and a one-pixel gutter separates neighbours. With the cursor
// at (2040, 10), row_height 20 and w 10: 2040 + 10 + 1 ≥ 2048, so a new shelf opens at (1, 31).
std::optional<ShelfSpot> place_on_shelf(std::pair<std::uint32_t, std::uint32_t>& cursor, std::uint32_t& row_height,
                                        std::uint32_t w, std::uint32_t h) {
    constexpr std::uint64_t SIZE = TTF_ATLAS_SIZE;
    if (std::uint64_t(cursor.first) + w + 1 >= SIZE) {
        cursor.first = 1;
        // Clamped so that a full atlas keeps its cursor in range however
        // many glyphs are refused.
        cursor.second =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(cursor.second) + row_height + 1, SIZE));
        row_height = 0;
    }
    // The glyph plus its gutter must end before the last row. Otherwise nothing is placed, and the
    // cursor stays at the new shelf.
    if (std::uint64_t(cursor.second) + h + 1 >= SIZE) return std::nullopt;
    // A glyph wider than any shelf keeps to its row: clipped, gutter kept.
    const std::uint32_t width = std::min<std::uint32_t>(w, TTF_ATLAS_SIZE - 1 - cursor.first);
    ShelfSpot spot{cursor.first, cursor.second, width};
    cursor.first += width + 1;
    row_height = std::max(row_height, h);
    return spot;
}

float ttf_line_height(const Ttf& ttf, float scale) {
    const TtfFace& f = *ttf.font;
    const double k = f.scale_for(ttf_pixel_size(scale));
    // The line gap is included, so this is the baseline-to-baseline step that layout_ttf uses.
    return static_cast<float>(nearest((f.ascender - f.descender + f.line_gap) * k));
}

float ttf_text_width(const Ttf& ttf, std::string_view text, float scale) {
    if (text.empty()) return 0.0f;
    const TtfFace& f = *ttf.font;
    const double k = f.scale_for(ttf_pixel_size(scale));
    float widest = 0.0f, line = 0.0f;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = detail::next_char(text, i);
        if (c == U'\n') {
            if (line > widest) widest = line;  // a NaN line never wins
            line = 0.0f;
            continue;
        }
        // Each advance is rounded before it is added, as layout_ttf rounds each step of the pen,
        // so measured width matches laid-out width.
        line += static_cast<float>(nearest(k * double(f.char_advance(c))));
    }
    return line > widest ? line : widest;
}

// Every refusal returns before ttf is assigned, so a failed load leaves the current font, bitmap
// or an earlier TrueType, in use. The bytes are copied into the face.
bool Font::load_ttf(gpu_assets::GpuAssets& assets, std::span<const std::uint8_t> bytes) {
    auto face = std::make_shared<TtfFace>();
    auto refuse = [&](int error) {
        log()->error("fuente TTF inválida: {}; sigo con la bitmap", freetype_error_text(error));
        return false;
    };
    if (FT_Error e = FT_Init_FreeType(&face->library)) return refuse(e);
    face->bytes.assign(bytes.begin(), bytes.end());
    if (FT_Error e = FT_New_Memory_Face(face->library, face->bytes.data(), static_cast<FT_Long>(face->bytes.size()), 0,
                                        &face->face))
        return refuse(e);
    // Bitmap-only formats that FreeType also opens have no outlines to scale.
    if (!FT_IS_SCALABLE(face->face)) return refuse(FT_Err_Unknown_File_Format);
    face->ascender = face->face->ascender;
    face->descender = face->face->descender;
    // Whatever the face's line height has beyond ascender minus descender, and never negative.
    face->line_gap = std::max(0.0, double(face->face->height) - (face->ascender - face->descender));
    // Every scale is divided by this height; a font without one cannot be sized.
    if (!(face->ascender - face->descender > 0.0)) return refuse(FT_Err_Invalid_Table);
    for (std::uint32_t c = 0; c < LATIN; ++c) {
        face->latin_glyph[c] = FT_Get_Char_Index(face->face, c);
        face->latin_advance[c] = face->advance_units(face->latin_glyph[c]);
    }

    Ttf t;
    t.font = std::move(face);
    // An RGBA atlas starting fully transparent. It is uploaded whole here, and later only the
    // dirty bands are sent.
    t.pixels.assign(std::size_t(TTF_ATLAS_SIZE) * TTF_ATLAS_SIZE * 4, 0);
    gpu_assets::GpuTexture gpu =
        assets.make_texture_sampled(TTF_ATLAS_SIZE, TTF_ATLAS_SIZE, t.pixels, assets.nearest_sampler);
    t.texture = gpu.texture;
    t.texture_id = assets.alloc_texture(std::move(gpu));
    // Replaces any previous TrueType font along with its glyph cache and atlas texture id.
    ttf = std::move(t);
    log()->info("fuente TTF cargada");
    return true;
}

const std::optional<TtfGlyph>& Font::glyph(char32_t c, std::uint32_t px) {
    // Results are cached per character and pixel size, refusals included, so a glyph turned away
    // by a full atlas is not rasterised again.
    auto [it, inserted] = ttf->glyphs.try_emplace(glyph_key(c, px));
    if (inserted) it->second = make_glyph(c, px);
    return it->second;
}

std::optional<TtfGlyph> Font::make_glyph(char32_t c, std::uint32_t px) {
    Ttf& t = *ttf;
    TtfFace& f = *t.font;
    const double k = f.scale_for(px);
    const FT_UInt index = f.glyph_index(c);
    TtfGlyph g;
    g.advance = static_cast<float>(k * double(f.advance_units(index)));

    // Loading unscaled keeps the outline in font units, so the one factor k sizes the box, the
    // points and the advance alike. A failed load still yields the advance.
    if (FT_Load_Glyph(f.face, index, FT_LOAD_NO_SCALE) != 0) return g;
    FT_Outline& outline = f.face->glyph->outline;
    if (f.face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || outline.n_points <= 0 || outline.n_contours <= 0) return g;

    FT_BBox box;
    FT_Outline_Get_CBox(&outline, &box);
    // Pixel box with y flipped so that up is negative. With yMax 1400, yMin -300 and k 0.01, top
    // is -14, bottom is 3 and h is 17.
    const double left = std::floor(double(box.xMin) * k), top = std::floor(-double(box.yMax) * k);
    const double right = std::ceil(double(box.xMax) * k), bottom = std::ceil(-double(box.yMin) * k);
    const double w = right - left, h = bottom - top;
    if (w <= 0.0 || h <= 0.0) return g;
    // Past this no shelf could hold even a slice of the glyph, and the
    // rasteriser's coordinates would leave their range.
    constexpr double LARGEST = 65536.0;
    if (w > LARGEST) return std::nullopt;

    const auto hh = static_cast<std::uint32_t>(std::min(h, double(std::numeric_limits<std::uint32_t>::max())));
    std::optional<ShelfSpot> spot = place_on_shelf(t.cursor, t.row_height, static_cast<std::uint32_t>(w), hh);
    if (!spot) {
        if (!t.warned) {
            t.warned = true;
            log()->warn("atlas de fuente lleno: faltan glifos");
        }
        return std::nullopt;
    }

    // The unscaled outline, scaled by k, moved so that the bitmap's top-left
    // corner is the origin. FreeType's bitmaps run top row first with y up in
    // outline space, so y = font y * k + bottom puts the box's top at row 0.
    for (short i = 0; i < outline.n_points; ++i) {
        FT_Vector& p = outline.points[i];
        // FreeType outlines use 26.6 fixed point, hence the factor of 64. The points in the glyph
        // slot are overwritten, and the next FT_Load_Glyph reloads them.
        p.x = static_cast<FT_Pos>(std::lround((double(p.x) * k - left) * 64.0));
        p.y = static_cast<FT_Pos>(std::lround((double(p.y) * k + bottom) * 64.0));
    }
    // This may be narrower than the box when place_on_shelf clipped a glyph too wide for a shelf.
    const std::uint32_t cols = spot->width;
    f.coverage.assign(std::size_t(cols) * hh, 0);
    FT_Bitmap bitmap{};
    bitmap.rows = hh;
    bitmap.width = cols;
    bitmap.pitch = static_cast<int>(cols);
    bitmap.buffer = f.coverage.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (cols > 0) FT_Outline_Get_Bitmap(f.library, &outline, &bitmap);
    ++counters.glyphs_rasterised;

    for (std::uint32_t r = 0; r < hh; ++r) {
        // RGB is written white with the coverage in alpha, so the sprite colour alone sets the
        // text colour.
        std::uint8_t* texel = &t.pixels[(std::size_t(spot->y + r) * TTF_ATLAS_SIZE + spot->x) * 4];
        const std::uint8_t* a = &f.coverage[std::size_t(r) * cols];
        for (std::uint32_t col = 0; col < cols; ++col, texel += 4) {
            texel[0] = texel[1] = texel[2] = 255;
            texel[3] = a[col];
        }
    }
    // A fresh band starts at this glyph when nothing is pending. It is then widened to cover the
    // glyph's rows, and flush_atlas uploads just that band and resets it.
    if (!t.dirty || t.dirty_rows.first >= t.dirty_rows.second) t.dirty_rows = {spot->y, spot->y};
    t.dirty_rows.first = std::min(t.dirty_rows.first, spot->y);
    t.dirty_rows.second = std::max(t.dirty_rows.second, spot->y + hh);
    t.dirty = true;

    constexpr float S = float(TTF_ATLAS_SIZE);
    g.uv = {float(spot->x) / S, float(spot->y) / S, float(spot->x + cols) / S, float(spot->y + hh) / S};
    g.size = {float(cols), float(hh)};
    // Offset from the pen and baseline to the glyph's top-left pixel.
    g.offset = {float(left), float(top)};
    return g;
}

void Font::layout_ttf(std::string_view text, const engine_core::draw::TextDraw& td,
                      std::vector<engine_core::draw::SpriteDraw>& ui) {
    const TtfFace& f = *ttf->font;
    const std::uint32_t px = ttf_pixel_size(td.size);
    const double k = f.scale_for(px);
    const float step = std::round(ttf_line_height(*ttf, td.size));
    const float x0 = std::round(td.x);
    float pen = x0;
    // The baseline sits one ascender below td.y, so td.y is the top of the first line. Positions
    // are whole pixels.
    float baseline = std::round(td.y) + static_cast<float>(nearest(f.ascender * k));
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = detail::next_char(text, i);
        if (c == U'\n') {
            baseline += step;
            pen = x0;
            continue;
        }
        const std::optional<TtfGlyph>& g = glyph(c, px);
        if (!g) continue;
        if (g->size.x > 0.0f && g->size.y > 0.0f) {
            // Sprites are placed by their centre, and uv_min takes the box's bottom v while uv_max
            // takes its top v.
            ui.push_back({.texture = ttf->texture_id,
                          .pos = {pen + g->offset.x + g->size.x / 2.0f, baseline + g->offset.y + g->size.y / 2.0f},
                          .size = g->size,
                          .rot = 0.0f,
                          .color = td.color,
                          .uv_min = {g->uv.x, g->uv.w},
                          .uv_max = {g->uv.z, g->uv.y}});
        }
        // Glyphs without pixels, such as a space, still move the pen. A glyph the atlas refused
        // was skipped above without moving it.
        pen += std::round(g->advance);
    }
}

}  // namespace engine_render::font

// A failed load is already logged inside load_ttf and leaves the font unchanged.
void engine_render::Renderer::load_font(gpu_assets::GpuAssets& assets, std::span<const std::uint8_t> bytes) {
    font.load_ttf(assets, bytes);
}
