/*
 * Embeds the overlay's shader and font files into the program's read-only data at build time. It
 * then exposes them as a string view and a byte span. Each file gets start and end labels, 16-byte
 * alignment and a trailing zero byte that lies past the end label.
 */
#include "embedded.hpp"

// The files are assembled into read-only data at build time; the paths come
// from the build (QV_OVERLAY_SHADER_FILE, QV_OVERLAY_FONT_FILE).
#define QV_EMBED(name, file)                                           \
    asm(".section .rodata\n"                                           \
        ".balign 16\n"                                                 \
        ".global qv_embed_" #name "_start\n"                           \
        "qv_embed_" #name "_start:\n"                                  \
        ".incbin \"" file "\"\n"                                       \
        ".global qv_embed_" #name "_end\n"                             \
        "qv_embed_" #name "_end:\n"                                    \
        ".byte 0\n"                                                    \
        ".previous\n");                                                \
    extern "C" const unsigned char qv_embed_##name##_start[];          \
    extern "C" const unsigned char qv_embed_##name##_end[];

// Each use defines two global labels, so each name may be embedded only once.
QV_EMBED(overlay_shader, QV_OVERLAY_SHADER_FILE)
QV_EMBED(overlay_font, QV_OVERLAY_FONT_FILE)

namespace engine_editor::embedded {

std::string_view overlay_shader() {
    // The length is end minus start, which leaves out the trailing zero byte.
    return {reinterpret_cast<const char*>(qv_embed_overlay_shader_start),
            static_cast<std::size_t>(qv_embed_overlay_shader_end - qv_embed_overlay_shader_start)};
}

std::span<const unsigned char> overlay_font() {
    return {qv_embed_overlay_font_start,
            static_cast<std::size_t>(qv_embed_overlay_font_end - qv_embed_overlay_font_start)};
}

}  // namespace engine_editor::embedded
