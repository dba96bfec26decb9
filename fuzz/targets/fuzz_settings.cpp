// The settings file: any text gives settings whose volumes are finite, and
// writing them out gives a file that reads back as the same settings.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv_client/settings.hpp"
#include "quiet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::quiet_logs();
    const auto s = qv_client::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!std::isfinite(s.sfx_volume) || !std::isfinite(s.music_volume)) std::abort();
    const auto again = qv_client::parse_settings(qv_client::settings_json(s.locale, s.sfx_volume, s.music_volume));
    if (again.locale != s.locale || again.sfx_volume != s.sfx_volume || again.music_volume != s.music_volume) {
        std::abort();
    }
    return 0;
}
