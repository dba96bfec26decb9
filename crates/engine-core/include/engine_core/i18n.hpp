#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace engine_core::i18n {

// UI texts of every language, with a fallback language for missing keys.
struct Locales {
    using Texts = std::map<std::string, std::string, std::less<>>;

    std::string fallback;
    std::map<std::string, Texts, std::less<>> map;

    Locales() = default;
    explicit Locales(std::string fallback_lang) : fallback(std::move(fallback_lang)) {}

    // The text of `key` in `lang`, else in the fallback language, else the key.
    // The result borrows from the table or from `key`.
    std::string_view t(std::string_view lang, std::string_view key) const;
    void add(std::string_view lang, std::string_view key, std::string_view text);
    bool has(std::string_view lang) const;
    // Language codes in ascending byte order.
    std::vector<std::string> langs() const;
};

}  // namespace engine_core::i18n
