#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine_core/log.hpp"
#include "engine_platform/config.hpp"
#include "engine_platform/logging.hpp"
#include "engine_platform/user_dirs.hpp"
#include "qv_client/settings.hpp"
#include "qv_client/startup.hpp"

int main(int argc, char** argv) {
    engine_platform::init_logging();
    qv_client::enter_assets_root();
    auto log = engine_core::log::get("qv_client");
    log->info("Quorvane {}", "dev");

    std::string manifest_path = argc > 1 ? std::string(argv[1]) : std::string("plugins/manifest.json");
    engine_core::i18n::Locales locales = qv_client::read_locale_table();
    qv_client::Settings settings = qv_client::read_settings();

    const char* forced = std::getenv("QV_LOCALE");
    auto preferred = engine_platform::preferred_locales();
    std::string locale = qv_client::choose_locale(
        locales, forced ? std::optional<std::string_view>(forced) : std::nullopt, settings.locale,
        preferred.empty() ? std::nullopt : std::optional<std::string_view>(preferred.front()));

    engine_platform::Config config;
    config.title = "Quorvane";
    config.width = 1000;
    config.height = 640;
    config.locale = locale;
    config.locales = std::move(locales);
    config.font = "assets/fonts/DejaVuSans.ttf";

    // The audio engine, the plugin host and the platform's event loop take
    // over from here once they exist.
    (void)manifest_path;
    (void)settings;
    return 0;
}
