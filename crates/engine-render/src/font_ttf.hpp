#pragma once

#include <string_view>

#include "engine_render/font.hpp"

namespace engine_render::font {

// TrueType metrics behind Font::text_width and Font::line_height.
float ttf_text_width(const Ttf& ttf, std::string_view text, float scale);
float ttf_line_height(const Ttf& ttf, float scale);
// The font's error text for a FreeType error code.
std::string_view freetype_error_text(int error);

}  // namespace engine_render::font
