/*
 * Builds a locale table created with "en" from JSON text shaped as an object of languages, each
 * holding an object that maps keys to strings.
 */
#include "engine_platform/locales_file.hpp"

#include <nlohmann/json.hpp>

#include "engine_core/log.hpp"

namespace engine_platform {

engine_core::i18n::Locales load_locales_json(std::string_view text) {
    engine_core::i18n::Locales table("en");
    // Parsed without exceptions: bad JSON yields a discarded value, and the empty table is
    // returned after an error log.
    auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        engine_core::log::get("engine_platform")
            ->error("locales JSON inválido (se esperaba un objeto idioma->claves)");
        return table;
    }
    for (const auto& [lang, texts] : doc.items()) {
        // Languages whose value is not an object, and entries that are not strings, are skipped
        // without a message.
        if (!texts.is_object()) continue;
        for (const auto& [key, value] : texts.items()) {
            if (value.is_string()) table.add(lang, key, value.get_ref<const std::string&>());
        }
    }
    return table;
}

}  // namespace engine_platform
