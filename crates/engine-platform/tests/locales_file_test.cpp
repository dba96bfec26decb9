/*
 * Checks load_locales_json. A JSON object mapping each language to an object of key-text pairs
 * becomes a table. Values that are not text, and languages that are not objects, are skipped
 * without logging, and empty languages are not listed. Any other input gives an empty table with
 * fallback "en" and exactly one error line.
 */
#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_platform/locales_file.hpp"

using engine_platform::load_locales_json;

TEST(LoadLocalesJson, ReadsLanguagesAndSkipsWhatIsNotText) {
    engine_core::log::Capture cap;
    auto t = load_locales_json(R"({
        "es": {"hello": "Hola", "n": 3, "nested": {"x": "y"}, "bye": "Adiós"},
        "en": {"hello": "Hello"},
        "empty": {},
        "broken": "not an object",
        "de": []
    })");
    EXPECT_EQ(t.fallback, "en");
    // The languages come back as "en" then "es".
    EXPECT_EQ(t.langs(), (std::vector<std::string>{"en", "es"}));
    EXPECT_EQ(t.t("es", "hello"), "Hola");
    EXPECT_EQ(t.t("es", "bye"), "Adiós");
    // A key with no text comes back as the key itself.
    EXPECT_EQ(t.t("es", "n"), "n");  // a number is skipped: the key comes back
    EXPECT_EQ(t.t("es", "nested"), "nested");
    EXPECT_FALSE(t.has("empty"));
    EXPECT_TRUE(cap.lines().empty());
}

TEST(LoadLocalesJson, InvalidInputLogsOneErrorAndGivesAnEmptyTable) {
    // The inputs include an unterminated object and bytes that are not valid UTF-8.
    const char* inputs[] = {"[1,2]", "not json", "", "\"text\"", "{\"es\":{\"a\":\"b\"}", "\xff\xfe{}", "42"};
    for (const char* in : inputs) {
        engine_core::log::Capture cap;
        auto t = load_locales_json(in);
        EXPECT_TRUE(t.langs().empty()) << in;
        EXPECT_EQ(t.fallback, "en");
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                                   "ERROR engine_platform: locales JSON inválido (se esperaba un objeto idioma->claves)"}))
            << in;
    }
}
