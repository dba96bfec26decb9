/*
 * Loads and saves the user's locale and sound volumes as settings.json under the config directory.
 * Reading is lenient: a missing file or bad JSON keeps the defaults of Settings, and a bad field
 * keeps only that field's default. Writing builds the JSON by hand with a fixed key order and
 * json_number's decimals. It then replaces the file atomically and only logs a warning if that
 * fails.
 */
#include "qv_client/settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "engine_platform/user_dirs.hpp"

namespace qv_client {

std::optional<std::filesystem::path> settings_path() {
    auto dir = engine_platform::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "quorvane" / "settings.json";
}

namespace {

// A volume as f32, or none when the number is not finite as f32: converting
// a double outside the float range is undefined and would read back as null.
std::optional<float> f32_volume(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
    return static_cast<float>(d);
}

}  // namespace

Settings parse_settings(std::string_view text) {
    Settings s;
    auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return s;
    // Each key is checked on its own, so a valid locale survives beside an out-of-range volume,
    // and unknown keys are ignored.
    if (auto it = doc.find("locale"); it != doc.end() && it->is_string()) s.locale = it->get<std::string>();
    if (auto it = doc.find("sfx_volume"); it != doc.end()) s.sfx_volume = f32_volume(*it).value_or(s.sfx_volume);
    if (auto it = doc.find("music_volume"); it != doc.end()) s.music_volume = f32_volume(*it).value_or(s.music_volume);
    return s;
}

Settings read_settings() {
    auto path = settings_path();
    if (!path) return {};
    auto text = engine_platform::read_file(*path);
    if (!text) return {};
    return parse_settings(*text);
}

// Non-finite values become null because JSON has no literal for NaN or infinity.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    // Shortest round-trip digits, then laid out as plain decimals for
    // ordinary magnitudes and with an exponent for very large or small ones.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto e = sci.find('e');
    // std::stoi accepts the sign that to_chars writes, so "e+00" reads as 0 and "e-07" as -7.
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    const int n = static_cast<int>(digits.size());
    const int point = exp + 1;  // digits before the decimal point
    // Plain layout covers exponents -5 through 15. For 0.5, sci is "5e-01", giving digits "5", exp
    // -1 and point 0, so the result is "0.5". For 2.0, "2e+00" has point 1 equal to n, giving
    // "2.0". 1e-5 gives "0.00001", while 1e16 and 1.5e-7 take the exponent form as "1e16" and
    // "1.5e-7".
    if (exp >= -5 && exp < 16) {
        if (point <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= n) {
            out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                   digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits.substr(0, 1);
        if (n > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
    }
    return out;
}

std::string settings_json(std::string_view locale, float sfx_volume, float music_volume) {
    std::string out = "{\"locale\":";
    // Goes through nlohmann so quotes and control characters are escaped. ensure_ascii is off, so
    // non-ASCII text stays as UTF-8, and the replace handler substitutes invalid UTF-8 instead of
    // throwing.
    out += nlohmann::json(std::string(locale)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Floats are widened to double before printing, so 0.6f is written as 0.6000000238418579 while
    // 0.5f stays 0.5.
    out += ",\"music_volume\":" + json_number(static_cast<double>(music_volume));
    out += ",\"sfx_volume\":" + json_number(static_cast<double>(sfx_volume));
    out += "}";
    return out;
}

void write_settings(std::string_view locale, float sfx_volume, float music_volume) {
    auto path = settings_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);  // the write reports failures
    if (auto err = engine_platform::write_file_atomic(*path, settings_json(locale, sfx_volume, music_volume)))
        engine_core::log::get("qv_client")->warn("no se pudo guardar settings en {}: {}", path->string(), *err);
}

}  // namespace qv_client
