/*
 * Stores and looks up the per-language text tables. The maps use transparent comparison, so
 * `string_view` keys find entries without building a `std::string`.
 */
#include "engine_core/i18n.hpp"

namespace engine_core::i18n {

std::string_view Locales::t(std::string_view lang, std::string_view key) const {
    // With no language loaded, every key comes back as it is and neither lookup runs.
    if (map.empty()) return key;
    auto lookup = [&](std::string_view l) -> const std::string* {
        auto lt = map.find(l);
        if (lt == map.end()) return nullptr;
        auto kt = lt->second.find(key);
        return kt == lt->second.end() ? nullptr : &kt->second;
    };
    // The requested language wins, then the fallback language; a key found in neither is returned
    // itself, so a missing text shows its key.
    if (auto* s = lookup(lang)) return *s;
    if (auto* s = lookup(fallback)) return *s;
    return key;
}

void Locales::add(std::string_view lang, std::string_view key, std::string_view text) {
    auto lt = map.find(lang);
    // The first text of a language creates its table; adding a key again overwrites the earlier
    // text.
    if (lt == map.end()) lt = map.emplace(std::string(lang), Texts{}).first;
    auto kt = lt->second.find(key);
    if (kt == lt->second.end())
        lt->second.emplace(std::string(key), std::string(text));
    else
        kt->second.assign(text);
}

bool Locales::has(std::string_view lang) const { return map.find(lang) != map.end(); }

std::vector<std::string> Locales::langs() const {
    // std::map with std::less<> over std::string already orders by bytes.
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [lang, _] : map) out.push_back(lang);
    return out;
}

}  // namespace engine_core::i18n
