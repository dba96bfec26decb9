#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/text_metrics.hpp"
#include "engine_rhi/device.hpp"
#include "engine_rhi/texture.hpp"

namespace engine_render::gpu_assets {
class GpuAssets;
}

namespace engine_render::font {

using engine_core::assets::TextureId;

// Side of the square TrueType glyph atlas, in texels.
inline constexpr std::uint32_t TTF_ATLAS_SIZE = 2048;

// A glyph placed in the TrueType atlas; all in pixels unless said.
struct TtfGlyph {
    glm::vec4 uv{0.0f};      // atlas rectangle in texture coordinates
    glm::vec2 size{0.0f};    // bitmap width and height
    glm::vec2 offset{0.0f};  // top-left corner from the pen on the baseline, y down
    float advance = 0.0f;    // not rounded
};

// The parsed font file (face 0), owning its bytes.
struct TtfFace;

struct Ttf {
    std::shared_ptr<TtfFace> font;
    std::vector<std::uint8_t> pixels;  // 2048 x 2048 RGBA8, row-major
    engine_rhi::Texture texture;
    TextureId texture_id = 0;
    // (character, pixel size) -> glyph; empty: no room was left in the atlas.
    std::unordered_map<std::uint64_t, std::optional<TtfGlyph>> glyphs;
    std::pair<std::uint32_t, std::uint32_t> cursor{1, 1};
    std::uint32_t row_height = 0;
    bool dirty = false;
    bool warned = false;
    // Rows [first, end) of `pixels` written since the last upload.
    std::pair<std::uint32_t, std::uint32_t> dirty_rows{0, 0};
};

// What the font has cost so far; lets callers check that steady text
// rasterises and uploads nothing.
struct FontCounters {
    std::uint64_t glyphs_rasterised = 0;  // outlines turned into atlas texels
    std::uint64_t uploads = 0;            // atlas writes to the GPU
    std::uint64_t upload_bytes = 0;
};

// Cache key of a TrueType glyph: character and pixel size.
inline std::uint64_t glyph_key(char32_t c, std::uint32_t px) {
    return (static_cast<std::uint64_t>(c) << 32) | px;
}

// The TrueType pixel size of a text scale: max(nearest(8 s), 4), halves away
// from zero; negative or NaN scales give 4, huge ones saturate.
std::uint32_t ttf_pixel_size(float scale);

// Shelf packing in the TrueType atlas with a one-texel gutter. Finds the
// top-left texel for a w x h glyph, moving `cursor` / `row_height` as the
// packer does; empty when the atlas is full. A glyph wider than a shelf is
// clipped to it: `width` is then the number of columns it may use.
struct ShelfSpot {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
};
std::optional<ShelfSpot> place_on_shelf(std::pair<std::uint32_t, std::uint32_t>& cursor, std::uint32_t& row_height,
                                        std::uint32_t w, std::uint32_t h);

// The 115 characters of the bitmap font, in atlas order.
std::span<const char32_t> bitmap_charset();
// The 8 row bytes of a bitmap-font character (bit b = pixel column b, row 0
// on top); blank for a character outside the set.
std::array<std::uint8_t, 8> bitmap_rows(char32_t c);
// The 160 x 80 RGBA8 bitmap atlas.
std::vector<std::uint8_t> bitmap_atlas_texels();

// The renderer's text facility: the built-in 8x8 bitmap font, replaced for
// measuring and drawing by a TrueType font once one is loaded.
class Font final : public engine_core::TextMetrics {
public:
    // Builds the bitmap atlas (160 x 80) as an asset-store texture.
    void build_bitmap(gpu_assets::GpuAssets& assets);
    // Installs a TrueType font from a file's bytes (face 0); invalid bytes
    // are logged and keep the current font. Returns whether it was installed.
    bool load_ttf(gpu_assets::GpuAssets& assets, std::span<const std::uint8_t> bytes);

    float text_width(std::string_view text, float scale) const override;
    float line_height(float scale) const override;
    // Appends the glyph quads of one text to the UI list.
    void layout_text(const engine_core::draw::TextDraw& text, std::vector<engine_core::draw::SpriteDraw>& ui);
    // Uploads the TrueType atlas when glyphs were added since the last call.
    void flush_atlas(const engine_rhi::Queue& queue);

    std::optional<Ttf> ttf;
    std::unordered_map<char32_t, glm::vec4> bitmap_glyphs;  // x0, y0, x1, y1 in 0..1, y down
    TextureId bitmap_texture = 0;
    FontCounters counters;

private:
    void layout_bitmap(std::string_view text, const engine_core::draw::TextDraw& td,
                       std::vector<engine_core::draw::SpriteDraw>& ui) const;
    void layout_ttf(std::string_view text, const engine_core::draw::TextDraw& td,
                    std::vector<engine_core::draw::SpriteDraw>& ui);
    // The cached glyph of (c, px), made on a miss.
    const std::optional<TtfGlyph>& glyph(char32_t c, std::uint32_t px);
    std::optional<TtfGlyph> make_glyph(char32_t c, std::uint32_t px);
};

}  // namespace engine_render::font
