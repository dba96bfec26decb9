// Text metrics and layout of the renderer's font: the bitmap path unless a
// TrueType font is installed, and the TrueType atlas upload.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine_render/font.hpp"
#include "font_ttf.hpp"
#include "font_utf8.hpp"

namespace engine_render::font {

float Font::text_width(std::string_view text, float scale) const {
    if (ttf) return ttf_text_width(*ttf, text, scale);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) detail::next_char(text, i);
    return 8.0f * scale * static_cast<float>(chars);
}

float Font::line_height(float scale) const {
    if (ttf) return ttf_line_height(*ttf, scale);
    return 8.0f * scale;
}

void Font::layout_text(const engine_core::draw::TextDraw& td, std::vector<engine_core::draw::SpriteDraw>& ui) {
    // Works whether the render list owns its text as a string or a view.
    std::string_view text = td.text;
    if (ttf)
        layout_ttf(text, td, ui);
    else
        layout_bitmap(text, td, ui);
}

void Font::flush_atlas(const engine_rhi::Queue& queue) {
    if (!ttf || !ttf->dirty) return;
    Ttf& t = *ttf;
    t.dirty = false;
    // Only the rows written since the last upload changed, so sending that
    // band leaves the texture identical to a whole upload at a fraction of
    // the 16 MiB copy a whole upload costs.
    auto [first, end] = t.dirty_rows;
    if (first >= end || end > TTF_ATLAS_SIZE) first = 0, end = TTF_ATLAS_SIZE;
    constexpr std::uint32_t ROW_BYTES = TTF_ATLAS_SIZE * 4;
    const std::uint32_t rows = end - first;
    const std::span<const std::uint8_t> band(t.pixels.data() + std::size_t(first) * ROW_BYTES,
                                             std::size_t(rows) * ROW_BYTES);
    queue.write_texture({.texture = t.texture, .mip_level = 0, .origin = {0, first, 0}}, std::as_bytes(band),
                        {.offset = 0, .bytes_per_row = ROW_BYTES, .rows_per_image = rows},
                        {TTF_ATLAS_SIZE, rows, 1});
    t.dirty_rows = {0, 0};
    ++counters.uploads;
    counters.upload_bytes += band.size();
}

}  // namespace engine_render::font
