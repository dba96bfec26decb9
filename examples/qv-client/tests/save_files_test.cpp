/*
 * Tests of the per-plugin save store: turning a plugin id into a file name, writing a Store as
 * compact JSON and reading it back, and keeping it under the config directory. The tests that
 * touch files point XDG_CONFIG_HOME at a fresh temporary directory through ConfigHome, so each
 * file lands at $XDG_CONFIG_HOME/quorvane/save/<sanitised id>.json. A failed write is expected to
 * show up as one warning in the log, not as an error the caller receives.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"
#include "qv_client/save_files.hpp"

namespace fs = std::filesystem;
using namespace qv_client;

TEST(SaveFiles, SanitisedIds) {
    struct Case {
        const char* id;
        const char* want;
    };
    // Each character other than a letter, digit or '-' becomes exactly one '_', however many bytes
    // it takes in UTF-8, while bytes that begin no valid character count one each. '.' is replaced
    // as well, so ".." cannot name a parent directory.
    const Case cases[] = {
        {"my plugin/\xce\xb2", "my_plugin__"},  // space, slash and a Greek letter: one '_' each
        {"demo-Plugin-01", "demo-Plugin-01"},
        {"a.b_c", "a_b_c"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80x", "__x"},  // 3- and 4-byte characters
        {"..", "__"},
        {"", ""},
        {"\xff\xfe", "__"},  // stray bytes count one each
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_plugin_id(c.id), c.want) << c.id;
}

TEST(SaveFiles, JsonIsCompactSortedAndEscaped) {
    EXPECT_EQ(store_json({}), "{}");
    Store s;
    s["score"] = "12";
    s["level"] = "3";
    EXPECT_EQ(store_json(s), R"({"level":"3","score":"12"})");
    Store esc;
    esc["k"] = "q\" b\\ \b\t\n\f\r \x01\x1f \x7f \xc3\xa9";
    EXPECT_EQ(store_json(esc), "{\"k\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f \xc3\xa9\"}");
    Store order;  // byte order: upper case before lower case, UTF-8 last
    order["b"] = "";
    order["B"] = "";
    order["\xc3\xa1"] = "";
    order["a"] = "";
    EXPECT_EQ(store_json(order), "{\"B\":\"\",\"a\":\"\",\"b\":\"\",\"\xc3\xa1\":\"\"}");
    // what is written reads back
    EXPECT_EQ(parse_store(store_json(esc)), esc);
}

TEST(SaveFiles, ReadingKeepsOnlyStringMembersOfAnObject) {
    // Members of other types are dropped one by one. Anything that is not a complete object of
    // valid UTF-8 (an array, a bare string, a truncated object, a stray byte) gives an empty
    // store.
    EXPECT_EQ(parse_store(R"({"name":"x","best":12,"flags":[1],"n":null})"), (Store{{"name", "x"}}));
    for (const char* bad : {"[]", "", "nope", "\"s\"", "{\"a\":\"b\"", "{\"a\":\"\xff\"}"})
        EXPECT_TRUE(parse_store(bad).empty()) << bad;
}

namespace {
struct ConfigHome {
    fs::path dir;
    ConfigHome() {
        char tmpl[] = "/tmp/qv-save-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place, and the path copies the result before tmpl
        // goes out of scope.
        dir = ::mkdtemp(tmpl);
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome() {
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};
}  // namespace

TEST(SaveFiles, WriteAndReadThroughTheConfigDirectory) {
    ConfigHome home;
    EXPECT_EQ(plugin_storage_path("my plugin"), home.dir / "quorvane" / "save" / "my_plugin.json");
    EXPECT_TRUE(read_store("demo").empty());
    write_store("demo", {{"k", "v"}});
    EXPECT_EQ(engine_platform::read_file(home.dir / "quorvane" / "save" / "demo.json"), R"({"k":"v"})");
    EXPECT_EQ(read_store("demo"), (Store{{"k", "v"}}));
    // An empty store is still written, as "{}", and the file is not removed.
    write_store("demo", {});
    EXPECT_EQ(engine_platform::read_file(home.dir / "quorvane" / "save" / "demo.json"), "{}");
}

TEST(SaveFiles, UnwritableSaveIsLogged) {
    ConfigHome home;
    fs::create_directories(home.dir / "quorvane");
    // A regular file named save blocks the save directory from being created, so the write has to
    // fail.
    std::ofstream(home.dir / "quorvane" / "save") << "a file where the directory goes";
    engine_core::log::Capture cap;
    write_store("demo", {{"k", "v"}});
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared, because the text after the path comes from the system's error
    // message.
    EXPECT_EQ(lines[0].rfind("WARN qv_client: no se pudo guardar " +
                                 (home.dir / "quorvane" / "save" / "demo.json").string() + ": ",
                             0),
              0u)
        << lines[0];
}

TEST(SaveFiles, NoConfigDirectoryMeansNoPath) {
    const char* home = std::getenv("HOME");
    std::string saved = home ? home : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_FALSE(plugin_storage_path("demo").has_value());
    EXPECT_TRUE(read_store("demo").empty());
    write_store("demo", {{"k", "v"}});  // silently nothing
    if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(SaveFiles, ASaveFileKeptAsALinkStaysALink) {
    ConfigHome home;
    const fs::path dots = home.dir / "dotfiles";
    fs::create_directories(dots);
    fs::create_directories(home.dir / "quorvane" / "save");
    std::ofstream(dots / "demo.json") << R"({"k":"old"})";
    ASSERT_EQ(::chmod((dots / "demo.json").c_str(), 0600), 0);
    // The link is relative, so it resolves from the save directory up to dotfiles. The write must
    // go through the link, leave the link in place and keep the target's 0600 mode.
    fs::create_symlink("../../dotfiles/demo.json", home.dir / "quorvane" / "save" / "demo.json");

    write_store("demo", {{"k", "new"}});
    EXPECT_TRUE(fs::is_symlink(home.dir / "quorvane" / "save" / "demo.json"));
    EXPECT_EQ(engine_platform::read_file(dots / "demo.json"), R"({"k":"new"})");
    struct stat st {};
    ASSERT_EQ(::stat((dots / "demo.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_store("demo"), (Store{{"k", "new"}}));
}
