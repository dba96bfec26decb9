#pragma once

#include <cstddef>
#include <string_view>

namespace engine_render::font::detail {

// Decodes the next character of UTF-8 text at `i` and moves `i` past it.
// Malformed bytes (stray continuations, overlong forms, surrogates, cut
// sequences) each count as one U+FFFD, so a broken text still measures and
// draws one cell per bad byte instead of swallowing what follows.
inline char32_t next_char(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return U'\uFFFD';
    }
    if (i + len > s.size()) {
        ++i;
        return U'\uFFFD';
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return U'\uFFFD';
    }
    i += len;
    return cp;
}

}  // namespace engine_render::font::detail
