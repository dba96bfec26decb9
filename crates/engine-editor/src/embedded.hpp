#pragma once

#include <span>
#include <string_view>

namespace engine_editor::embedded {

// The overlay's WGSL shader (src/shaders/overlay.wgsl).
std::string_view overlay_shader();
// DejaVu Sans, the overlay's font: it has every character of the labels.
std::span<const unsigned char> overlay_font();

}  // namespace engine_editor::embedded
