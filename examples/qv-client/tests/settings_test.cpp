/*
 * Tests of the client settings: parsing text into a locale and two volumes with a default for each
 * field, writing floats as shortest round-trip JSON numbers, and keeping the file at
 * $XDG_CONFIG_HOME/quorvane/settings.json. Parsing never fails. A document that is not a valid
 * object yields every default, and a member of the wrong type yields only that member's default.
 * ConfigHome points the config directory at a temporary directory and restores the previous value
 * when it ends.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "qv_client/settings.hpp"

namespace fs = std::filesystem;
using qv_client::parse_settings;

TEST(Settings, ParseCases) {
    struct Case {
        const char* text;
        const char* locale;
        float sfx, music;
    };
    // The defaults are locale "", sfx 0.8 and music 0.6, so the first case keeps the default music
    // because only sfx_volume is present. The values 1.5 and -2 show that volumes are not clamped
    // when read. A number beyond the f32 range rejects the whole document, while -1e-50 is
    // accepted and narrows to zero.
    const Case cases[] = {
        {R"({"sfx_volume":1})", "", 1.0f, 0.6f},
        {R"({"locale":"es","sfx_volume":0.25,"music_volume":0.5,"other":[1]})", "es", 0.25f, 0.5f},
        {R"({"sfx_volume":"0.3","music_volume":null,"locale":5})", "", 0.8f, 0.6f},
        {R"({"sfx_volume":1.5,"music_volume":-2})", "", 1.5f, -2.0f},
        {R"({"music_volume":1e400})", "", 0.8f, 0.6f},  // out of range: not a valid document
        // Finite as a double but not as f32: invalid, the defaults apply.
        {R"({"sfx_volume":1e79,"music_volume":-1e39})", "", 0.8f, 0.6f},
        {R"({"sfx_volume":3.4028235677973366e38})", "", 0.8f, 0.6f},
        {R"({"sfx_volume":3.4028234663852886e38,"music_volume":-1e-50})", "", 3.4028234663852886e38f, -0.0f},
        {R"([])", "", 0.8f, 0.6f},
        {"", "", 0.8f, 0.6f},
        {"{\"locale\":\"es\"", "", 0.8f, 0.6f},
        {"\x80\x81garbage", "", 0.8f, 0.6f},
    };
    // EXPECT_EQ on floats is exact, so each volume must come out as the very float given in its
    // case.
    for (const Case& c : cases) {
        auto s = parse_settings(c.text);
        EXPECT_EQ(s.locale, c.locale) << c.text;
        EXPECT_EQ(s.sfx_volume, c.sfx) << c.text;
        EXPECT_EQ(s.music_volume, c.music) << c.text;
    }
}

TEST(Settings, JsonNumbersAreShortestRoundTrip) {
    struct Case {
        double v;
        const char* text;
    };
    // Integral values keep a ".0", exponents have no '+' and no leading zeros, and 0.8f shows
    // every digit of its widening to double, since that is the shortest text that gives back that
    // double.
    const Case cases[] = {
        {static_cast<double>(0.8f), "0.800000011920929"},
        {static_cast<double>(0.6f), "0.6000000238418579"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.5, "-0.5"},
        {1.5, "1.5"},
        {120.0, "120.0"},
        {0.0001, "0.0001"},
        {1e-7, "1e-7"},
        {1e20, "1e20"},
        {1.25e-9, "1.25e-9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv_client::json_number(c.v), c.text);
        // Reading the text back with strtod must give the same double, bit for bit.
        EXPECT_EQ(std::strtod(qv_client::json_number(c.v).c_str(), nullptr), c.v);
    }
    // Infinity and NaN have no JSON form, so both become null.
    EXPECT_EQ(qv_client::json_number(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(qv_client::json_number(std::nan("")), "null");
}

TEST(Settings, WrittenTextIsCompactWithKeysInOrder) {
    // Keys come out in alphabetical order whatever the order of the arguments, and each float is
    // widened to double before it is written.
    EXPECT_EQ(qv_client::settings_json("es", 0.8f, 0.6f),
              R"({"locale":"es","music_volume":0.6000000238418579,"sfx_volume":0.800000011920929})");
    // The quote in the locale is escaped and the NaN volume becomes null.
    EXPECT_EQ(qv_client::settings_json("a\"b", 1.0f, std::nanf("")),
              R"({"locale":"a\"b","music_volume":null,"sfx_volume":1.0})");
    // what is written reads back exactly
    for (float v : {0.8f, 0.6f, 0.1f, 1.0f / 3.0f, 0.0f, 1.0f}) {
        // Narrowing the parsed double back to float restores each original value, 1/3 included.
        auto s = parse_settings(qv_client::settings_json("en", v, 1.0f - v));
        EXPECT_EQ(s.sfx_volume, v);
        EXPECT_EQ(s.music_volume, 1.0f - v);
        EXPECT_EQ(s.locale, "en");
    }
}

namespace {
struct ConfigHome {
    fs::path dir;
    std::string old;
    // had tells an unset variable apart from one set to an empty string, so the destructor can
    // restore either state.
    bool had;
    ConfigHome() {
        char tmpl[] = "/tmp/qv-cfg-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const char* o = std::getenv("XDG_CONFIG_HOME");
        had = o != nullptr;
        if (o) old = o;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome() {
        if (had)
            ::setenv("XDG_CONFIG_HOME", old.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
}  // namespace

TEST(Settings, WriteCreatesDirectoriesAndReadsBack) {
    ConfigHome home;
    EXPECT_EQ(qv_client::settings_path(), home.dir / "quorvane" / "settings.json");
    // With no file, the defaults apply.
    auto missing = qv_client::read_settings();
    EXPECT_EQ(missing.locale, "");
    EXPECT_EQ(missing.sfx_volume, 0.8f);

    qv_client::write_settings("en", 0.3f, 0.9f);
    auto text = engine_platform::read_file(home.dir / "quorvane" / "settings.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->back(), '}');  // no trailing newline
    auto back = qv_client::read_settings();
    EXPECT_EQ(back.locale, "en");
    EXPECT_EQ(back.sfx_volume, 0.3f);
    EXPECT_EQ(back.music_volume, 0.9f);
}

TEST(Settings, UnwritableLocationLogsAWarning) {
    ConfigHome home;
    // a file where the "quorvane" directory should be
    std::ofstream(home.dir / "quorvane") << "x";
    engine_core::log::Capture cap;
    // Creating the quorvane directory fails because of the file, and the failure is reported as a
    // single warning line.
    qv_client::write_settings("en", 0.3f, 0.9f);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("WARN qv_client: no se pudo guardar settings en " +
                                 (home.dir / "quorvane" / "settings.json").string() + ": ",
                             0),
              0u)
        << lines[0];
}

TEST(Settings, ASettingsFileKeptAsALinkStaysALink) {
    ConfigHome home;
    const fs::path dots = home.dir / "dotfiles";
    fs::create_directories(dots);
    fs::create_directories(home.dir / "quorvane");
    std::ofstream(dots / "quorvane-settings.json") << R"({"locale":"es"})";
    ASSERT_EQ(::chmod((dots / "quorvane-settings.json").c_str(), 0600), 0);
    // This link target is absolute, unlike the one in the save test. Writing replaces the contents
    // of the target file while the link and the target's 0600 mode stay.
    fs::create_symlink(dots / "quorvane-settings.json", home.dir / "quorvane" / "settings.json");

    qv_client::write_settings("en", 0.5f, 0.25f);
    EXPECT_TRUE(fs::is_symlink(home.dir / "quorvane" / "settings.json"));
    EXPECT_EQ(engine_platform::read_file(dots / "quorvane-settings.json"),
              R"({"locale":"en","music_volume":0.25,"sfx_volume":0.5})");
    struct stat st {};
    ASSERT_EQ(::stat((dots / "quorvane-settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(qv_client::read_settings().locale, "en");
}
