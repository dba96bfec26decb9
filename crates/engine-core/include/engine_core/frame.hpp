#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/i18n.hpp"
#include "engine_core/input.hpp"
#include "engine_core/text_metrics.hpp"

namespace engine_core {

// What the application hands the game for one frame. It only borrows.
struct FrameCtx {
    const input::Input& input;
    draw::RenderList& render_list;
    assets::Assets& assets;
    bool& want_grab;
    bool& quit;
    std::string_view locale;
    const i18n::Locales& locales;
    std::optional<std::string>& pending_locale;
    const TextMetrics& text_metrics;
    glm::vec2 viewport{0.0f};
    float dt = 0.0f;
    float time = 0.0f;
    // Unspent fraction of a fixed step.
    float alpha = 0.0f;
};

}  // namespace engine_core
