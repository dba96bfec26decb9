/*
 * Escapes text so that it stays on one line. `printable_ascii` is the quick test that lets plain
 * text through unchanged. Otherwise `one_line` walks the bytes and writes C0 controls and DEL as
 * escapes. It checks each non-ASCII sequence with `utf8_length`, decodes it with `code_point`, and
 * escapes only the code points that break lines. Bytes that do not start valid UTF-8 are escaped
 * one at a time.
 */
#include "engine_core/log.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace engine_core::log {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one (overlong forms and surrogates included).
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    const unsigned b = at(i);
    // 0xC0 and 0xC1 would only start overlong two-byte forms, so they are left out.
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 the second byte must be at least 0xA0, which rules out overlong forms. After
        // 0xED it must be at most 0x9F, which rules out surrogates.
        const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // After 0xF0 the second byte starts at 0x90, which rules out overlong forms. After 0xF4 it
        // stops at 0x8F, which keeps the result below 0x110000.
        const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// Expects `len` from `utf8_length`. Example: bytes E2 80 A8 decode to 0x2028.
char32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
    auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    if (len == 2) return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    if (len == 3) return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
}

// C1 controls (U+0085 is a line break) and the two Unicode line separators.
bool breaks_lines(char32_t c) { return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

bool printable_ascii(std::string_view text) {
    // Whether `char` is signed or unsigned, every byte of 0x80 or above fails one of the two
    // bounds.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string one_line(std::string_view text) {
    if (printable_ascii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += text[i++];
            continue;
        }
        // DEL lands here as well and is written as \x7f.
        if (b < 0x80) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: out += fmt::format("\\x{:02x}", b); break;
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_length(text, i);
        if (len == 0) {
            // Not UTF-8: the byte itself, which a terminal might otherwise
            // take for a control.
            out += fmt::format("\\x{:02x}", b);
            ++i;
            continue;
        }
        if (const char32_t c = code_point(text, i, len); breaks_lines(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            // Any other valid sequence is copied unchanged.
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace engine_core::log
