#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv_client {

// <config dir>/quorvane/settings.json, or none without a config directory.
std::optional<std::filesystem::path> settings_path();

// What the settings file holds; the defaults stand for absent keys.
struct Settings {
    std::string locale;  // empty: no saved language
    float sfx_volume = 0.8f;
    float music_volume = 0.6f;
};

// Reads settings text; anything unusable gives the defaults, silently.
Settings parse_settings(std::string_view text);
// Reads the settings file, or the defaults when there is none.
Settings read_settings();

// The compact text the client writes: keys "locale", "music_volume",
// "sfx_volume", each volume as the shortest decimal of its widened value.
std::string settings_json(std::string_view locale, float sfx_volume, float music_volume);

// Shortest decimal text that reads back as exactly `v`; "null" when not finite.
std::string json_number(double v);

// Writes the settings file atomically; a failure is logged and ignored.
void write_settings(std::string_view locale, float sfx_volume, float music_volume);

}  // namespace qv_client
