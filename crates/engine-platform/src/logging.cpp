#include "engine_platform/logging.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine_core/log.hpp"

namespace engine_platform {

namespace {
bool g_installed = false;

// Libraries that cannot depend on engine_core look their logger up by name
// in the shared registry; create theirs here so they share the filter.
constexpr const char* KNOWN_TARGETS[] = {
    "engine_core",     "engine_platform", "engine_rhi",          "engine_plugins",
    "engine_render",   "engine_render::gpu_assets", "engine_render::font",
    "engine_audio",    "engine_editor",   "qv_client",
};
}  // namespace

void init_logging() {
    if (g_installed) return;
    g_installed = true;
    const char* filter = std::getenv(LOG_FILTER_ENV);
    const char* style = std::getenv(LOG_STYLE_ENV);
    engine_core::log::configure(
        engine_core::log::Filter::parse(filter ? filter : engine_core::log::DEFAULT_FILTER),
        engine_core::log::parse_color_style(style ? std::optional<std::string_view>(style) : std::nullopt));
    for (const char* t : KNOWN_TARGETS) engine_core::log::get(t);
}

}  // namespace engine_platform
