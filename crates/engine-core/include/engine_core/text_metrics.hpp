#pragma once

#include <string_view>

namespace engine_core {

// Text measuring, implemented by the renderer's font. Scale 1.0 is the 8-pixel
// size of the built-in bitmap font.
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // Width in pixels; for several lines, the widest line.
    virtual float text_width(std::string_view text, float scale) const = 0;
    virtual float line_height(float scale) const = 0;
};

}  // namespace engine_core
