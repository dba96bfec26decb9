// The locale table file: any text gives a table; lookups in it never fail.

#include <cstdint>
#include <string_view>

#include "engine_platform/locales_file.hpp"
#include "quiet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::quiet_logs();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const engine_core::i18n::Locales locales = engine_platform::load_locales_json(text);
    (void)locales.t("es", "menu.start");
    (void)locales.t("en", text.substr(0, 16));
    return 0;
}
