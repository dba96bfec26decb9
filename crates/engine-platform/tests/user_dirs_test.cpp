/*
 * Tests engine_platform's config_dir and preferred_locales, which take their answers from the
 * process environment. Each test changes variables through a scoped Env, so every variable it
 * touches is put back when the test ends.
 */
#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "engine_platform/user_dirs.hpp"

namespace {
// Sets environment variables for one test and restores them afterwards.
class Env {
public:
    // Only the first set of a name records its prior value, so later sets in the same test still
    // restore the value from before the test. A variable that was unset is kept as nullopt, so it
    // is unset again rather than set to an empty value.
    void set(const char* name, std::optional<const char*> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, *value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};
}  // namespace

TEST(UserDirs, ConfigDirFromXdgOrHome) {
    Env env;
    env.set("XDG_CONFIG_HOME", "/x/cfg");
    env.set("HOME", "/home/u");
    EXPECT_EQ(engine_platform::config_dir(), std::filesystem::path("/x/cfg"));
    env.set("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
    EXPECT_EQ(engine_platform::config_dir(), std::filesystem::path("/home/u/.config"));
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    // With neither variable set there is nothing to derive a path from, so the result is empty.
    EXPECT_FALSE(engine_platform::config_dir().has_value());
}

TEST(UserDirs, PreferredLocales) {
    struct Case {
        std::optional<const char*> language, lc_all, lc_messages, lang;
        std::vector<std::string> want;
    };
    // The cases require the following. LANGUAGE's colon list comes before LANG. LC_ALL wins over
    // LC_MESSAGES and LANG. Codeset and modifier suffixes are dropped, so de_DE.UTF-8@euro gives
    // de_DE. C, C.UTF-8 and POSIX give nothing.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "pt_BR.UTF-8", {"pt_BR"}},
        {"fr:de_DE", std::nullopt, std::nullopt, "en_US.UTF-8", {"fr", "de_DE", "en_US"}},
        {std::nullopt, "de_DE.UTF-8@euro", "es_ES", "en_US", {"de_DE"}},
        {std::nullopt, std::nullopt, "es_ES.UTF-8", "en_US", {"es_ES"}},
        {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", {}},
        {"", "", std::nullopt, "POSIX", {}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lc_all);
        env.set("LC_MESSAGES", c.lc_messages);
        env.set("LANG", c.lang);
        // A failing case is labelled by its LANG value, or by - when LANG is unset.
        EXPECT_EQ(engine_platform::preferred_locales(), c.want) << (c.lang ? *c.lang : "-");
    }
}
