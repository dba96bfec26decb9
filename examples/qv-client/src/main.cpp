/*
 * Starts the game client. It installs close-signal handling and logging, tunes the heap and enters
 * the assets root before anything reads a relative path. Next it reads the locale table and saved
 * settings, picks a locale, and gives the saved volumes to both the audio engine and the plugin
 * host. The window configuration and the client are then handed to engine_platform::run, and main
 * returns 0 once run returns.
 */
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_audio/audio.hpp"
#include "engine_core/log.hpp"
#include "engine_platform/close_signals.hpp"
#include "engine_platform/config.hpp"
#include "engine_platform/logging.hpp"
#include "engine_platform/run.hpp"
#include "engine_platform/user_dirs.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "qv_client/client.hpp"
#include "qv_client/settings.hpp"
#include "qv_client/startup.hpp"

int main(int argc, char** argv) {
    engine_platform::install_close_signals();
    engine_platform::init_logging();
    qv_client::configure_heap();
    // Must come before the reads below, because the default manifest path and the locale table
    // file are both relative to the directory entered here.
    qv_client::enter_assets_root();
    engine_core::log::get("qv_client")->info("Quorvane {}", "dev");

    std::string manifest_path = argc > 1 ? std::string(argv[1]) : std::string("plugins/manifest.json");
    engine_core::i18n::Locales locales = qv_client::read_locale_table();
    const qv_client::Settings settings = qv_client::read_settings();

    const char* forced = std::getenv("QV_LOCALE");
    const auto preferred = engine_platform::preferred_locales();
    // QV_LOCALE wins over the saved locale, which wins over the first of the system's preferred
    // locales, each only if the table offers it.
    std::string locale = qv_client::choose_locale(
        locales, forced ? std::optional<std::string_view>(forced) : std::nullopt, settings.locale,
        preferred.empty() ? std::nullopt : std::optional<std::string_view>(preferred.front()));

    engine_audio::Audio audio = engine_audio::Audio::create();
    audio.set_volumes(settings.sfx_volume, settings.music_volume);

    auto host = std::make_unique<engine_plugins::PluginHost>();
    host->volumes = {settings.sfx_volume, settings.music_volume};

    engine_platform::Config config;
    config.title = "Quorvane";
    config.width = 1000;
    config.height = 640;
    // Copied rather than moved, because locale is still moved into the client below.
    config.locale = locale;
    config.locales = std::move(locales);
    config.font = "assets/fonts/DejaVuSans.ttf";

    auto client = std::make_unique<qv_client::QvClient>(std::move(audio), std::move(host), std::move(manifest_path),
                                                         std::move(locale), settings.sfx_volume,
                                                         settings.music_volume);
    engine_platform::run(std::move(config), std::move(client));
    return 0;
}
