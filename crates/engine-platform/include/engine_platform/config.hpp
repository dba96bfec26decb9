#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine_core/i18n.hpp"

namespace engine_platform {

// What the client hands to `run`.
struct Config {
    std::string title = "engine";
    std::string locale = "en";
    engine_core::i18n::Locales locales{"en"};
    // TrueType font for the renderer; none uses the built-in bitmap font.
    std::optional<std::string> font;
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    // Fixed simulation steps per second.
    float rate = 60.0f;
};

}  // namespace engine_platform
