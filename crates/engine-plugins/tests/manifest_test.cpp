// The manifest: accepted forms, the decoder's failures, and loading real files.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_plugins/manifest.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"
#include "test_support.hpp"

namespace {

using engine_plugins::FeatureEntry;
using engine_plugins::Manifest;
namespace fs = std::filesystem;

// Flattens the features into one string, each entry as "id:wasm;" with ":off" added when it is
// disabled, so a whole manifest compares as a single value. For example, {"id": "b", "wasm":
// "b.wasm", "enabled": false} becomes "b:b.wasm:off;", and an empty features list gives "".
std::string entries(const Manifest& m) {
    std::string out;
    for (const auto& e : m.features) out += e.id + ":" + e.wasm + (e.enabled ? "" : ":off") + ";";
    return out;
}

TEST(ManifestParse, AcceptsEveryForm) {
    struct Case {
        const char* text;
        const char* entries;
    };
    const Case cases[] = {
        {R"({"features": []})", ""},
        {R"({"features": [{"id": "a", "wasm": "a.wasm"}]})", "a:a.wasm;"},
        {R"({"features": [{"wasm": "b.wasm", "enabled": false, "id": "b"}, {"id": "c", "wasm": "c", "enabled": true}]})",
         "b:b.wasm:off;c:c;"},
        {R"([[{"id": "a", "wasm": "a.wasm"}]])", "a:a.wasm;"},
        {R"({"features": [["a", "a.wasm"], ["b", "b.wasm", true], ["c", "c.wasm", false]]})",
         "a:a.wasm;b:b.wasm;c:c.wasm:off;"},
        {R"([[["a", "x"]]])", "a:x;"},
        {R"({"version": {"x": [1, 2, {"features": null}]}, "features": [{"id": "a", "wasm": "w", "extra": [1],
            "more": {"id": 5}}], "z": 1.5})",
         "a:w;"},
        {"\n  {\"features\": [{\"id\": \"\\u00e9\\n\", \"wasm\": \"w\"}]} \t\r\n", "\xC3\xA9\n:w;"},
    };
    // parse returns either a Manifest or an error string. The message streamed after ASSERT_NE is
    // evaluated only on failure, when r holds the string, so the std::get there cannot throw.
    for (const auto& c : cases) {
        auto r = Manifest::parse(c.text);
        const auto* m = std::get_if<Manifest>(&r);
        ASSERT_NE(m, nullptr) << c.text << " -> " << std::get<std::string>(r);
        EXPECT_EQ(entries(*m), c.entries) << c.text;
    }
}

// Each error is compared in full, position included. The column is that of the last character
// read: in {"features": [], "features": []} the second key's closing quote is character 27, and in
// {} it is the closing brace at column 2.
TEST(ManifestParse, RejectsWithTheProblemAndItsPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The array form reports its expected length as the struct's field count (3 for an entry, 1
    // for the manifest). Two-element entries still parse, as AcceptsEveryForm shows.
    const Case cases[] = {
        {R"({"features": [{"id": "a", "wasm": "w", "enabled": "yes"}]})",
         R"(invalid type: string "yes", expected a boolean at line 1 column 55)"},
        {R"({})", "missing field `features` at line 1 column 2"},
        {R"({"features": [], "features": []})", "duplicate field `features` at line 1 column 27"},
        {R"({"features": [], "x": 1, "x": 2})", "duplicate field `x` at line 1 column 28"},
        {R"({"features": [{"id": "a", "id": "b", "wasm": "w"}]})", "duplicate field `id` at line 1 column 30"},
        {R"({"features": [{"wasm": "w"}]})", "missing field `id` at line 1 column 27"},
        {R"({"features": [{"id": "a"}]})", "missing field `wasm` at line 1 column 25"},
        {R"({"features": [["a"]]})", "invalid length 1, expected struct FeatureEntry with 3 elements at line 1 column 19"},
        {R"({"features": [["a", "b", true, 1]]})",
         "invalid length 4, expected struct FeatureEntry with 3 elements at line 1 column 33"},
        {R"([])", "invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
        {R"([[], []])", "invalid length 2, expected struct Manifest with 1 element at line 1 column 8"},
        {R"({"features": {}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"features": [5]})", "invalid type: integer `5`, expected struct FeatureEntry at line 1 column 16"},
        {R"({"features": [null]})", "invalid type: null, expected struct FeatureEntry at line 1 column 18"},
        {R"("x")", R"(invalid type: string "x", expected struct Manifest at line 1 column 3)"},
        {R"({"features": [{"id": 1.5, "wasm": "w"}]})",
         "invalid type: floating point `1.5`, expected a string at line 1 column 25"},
        {R"({"features": [["a", ["w"]]]})", "invalid type: sequence, expected a string at line 1 column 21"},
        {R"({"features": []} x)", "trailing characters at line 1 column 18"},
        {R"({"features": []}{})", "trailing characters at line 1 column 17"},
        {"{\n  \"features\": [\n    [\"a\"]\n  ]\n}", "invalid length 1, expected struct FeatureEntry with 3 "
                                                       "elements at line 3 column 9"},
    };
    // Every case must fail, and its string must match exactly.
    for (const auto& c : cases) {
        auto r = Manifest::parse(c.text);
        const auto* e = std::get_if<std::string>(&r);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(*e, c.error) << c.text;
    }
}

// Covers empty input, a stray comma, an unclosed array, a misspelt literal and an object cut short
// after newlines. Only the reader's wording and position are required, and they must come without
// the "json.exception" prefix.
TEST(ManifestParse, SyntaxErrorsCarryTheReadersDescriptionAndPosition) {
    for (const char* text : {"", "{\"features\": [,]}", "{\"features\": [}", "{\"features\": tru}", "\n\n  {"}) {
        auto r = Manifest::parse(text);
        const auto* e = std::get_if<std::string>(&r);
        ASSERT_NE(e, nullptr) << text;
        EXPECT_NE(e->find("syntax error"), std::string::npos) << *e;
        EXPECT_NE(e->find(" at line "), std::string::npos) << *e;
        EXPECT_EQ(e->find("json.exception"), std::string::npos) << *e;
    }
    auto r = Manifest::parse("\n\n  {");
    EXPECT_NE(std::get<std::string>(r).find("at line 3 column 3"), std::string::npos) << std::get<std::string>(r);
}

// A temporary assets root with a plugins folder, removed afterwards.
class ManifestFiles : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in tmpl in place, so root gets the unique directory it created.
    // An ASSERT failing here stops the test before any file is written.
    void SetUp() override {
        char tmpl[] = "/tmp/qv-manifest-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root / "plugins");
    }
    // remove_all deletes the symlink itself rather than its target, so the /dev/zero link made
    // below is removed without touching the device.
    void TearDown() override { fs::remove_all(root); }

    // Binary mode keeps every byte as given, including the zero bytes of the padded modules. An
    // existing file is truncated.
    void write(const fs::path& p, std::string_view text) {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    // A plugin that tells who it is by logging its name when it loads.
    std::string named(std::string_view name) {
        // The module copies the name into memory at offset 0, and "init" passes that offset and
        // the name's byte length to host_log, which yields "[plugin] <name>". The name is spliced
        // into a WAT string unescaped, so it must not hold quotes or backslashes.
        return "(module (import \"env\" \"host_log\" (func $log (param i32 i32))) (memory (export \"memory\") 1)"
               " (data (i32.const 0) \"" +
               std::string(name) + "\") (func (export \"init\") (call $log (i32.const 0) (i32.const " +
               std::to_string(name.size()) + "))) (func (export \"update\")))";
    }
    // Keeps only lines carrying the " engine_plugins: " target, so other targets' output cannot
    // break the exact comparisons.
    std::vector<std::string> lines(const engine_core::log::Capture& cap) {
        std::vector<std::string> out;
        for (const auto& l : cap.lines()) {
            if (l.find(" engine_plugins: ") != std::string::npos) out.push_back(l);
        }
        return out;
    }

    // The unique temporary root made in SetUp; every file in these tests is built under it.
    fs::path root;
};

// Relative wasm paths resolve against the manifest's folder (a.wat), and an absolute one is used
// as written (b). A missing file logs an error and loading goes on. The disabled "off" entry is
// skipped with no line, and the repeated id "a" loads a second time. c.bin loads despite its
// extension.
TEST_F(ManifestFiles, LoadsEnabledEntriesInOrderRelativeToTheManifest) {
    write(root / "plugins" / "a.wat", named("A"));
    write(root / "elsewhere.wat", named("B"));
    fs::copy_file(qv_test::binary_plugin("counter"), root / "plugins" / "c.bin");
    write(root / "plugins" / "manifest.json",
          R"({"features": [["a", "a.wat"], {"id": "gone", "wasm": "missing.wasm"},
              {"id": "b", "wasm": ")" + (root / "elsewhere.wat").string() + R"("},
              ["off", "a.wat", false], ["c", "c.bin", true], ["a", "a.wat"]]})");
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_manifest(root / "plugins" / "manifest.json");
    EXPECT_EQ(host.plugin_ids(), (std::vector<std::string>{"a", "b", "c", "a"}));
    // The missing file's path in the message is joined to the manifest's folder, not to the
    // working directory.
    const std::string missing = (root / "plugins" / "missing.wasm").string();
    EXPECT_EQ(lines(cap), (std::vector<std::string>{
                              "INFO engine_plugins: [plugin] A",
                              "INFO engine_plugins: plugin cargado: a",
                              "ERROR engine_plugins: no se pudo leer el wasm \"" + missing +
                                  "\": No such file or directory",
                              "INFO engine_plugins: [plugin] B",
                              "INFO engine_plugins: plugin cargado: b",
                              "INFO engine_plugins: plugin cargado: c",
                              "INFO engine_plugins: [plugin] A",
                              "INFO engine_plugins: plugin cargado: a",
                          }));
}

// A file that is missing, a directory, bytes that are not UTF-8, or a structural error: each
// leaves the host empty and logs exactly one line. In bad.json the valid first entry is not loaded
// either. Column 43 is the closing bracket of the one-element ["b"].
TEST_F(ManifestFiles, AnUnreadableOrInvalidManifestLoadsNothing) {
    write(root / "plugins" / "a.wat", named("A"));
    write(root / "bad.json", R"({"features": [["a", "plugins/a.wat"], ["b"]]})");
    write(root / "latin1.json", "{\"features\": [[\"\xE9\", \"plugins/a.wat\"]]}");
    struct Case {
        fs::path path;
        std::string line;
    };
    const Case cases[] = {
        {root / "none.json",
         "ERROR engine_plugins: no se pudo leer el manifest \"" + (root / "none.json").string() +
             "\": No such file or directory"},
        {root / "plugins",
         "ERROR engine_plugins: no se pudo leer el manifest \"" + (root / "plugins").string() + "\": Is a directory"},
        {root / "latin1.json", "ERROR engine_plugins: no se pudo leer el manifest \"" +
                                   (root / "latin1.json").string() + "\": stream did not contain valid UTF-8"},
        {root / "bad.json",
         "ERROR engine_plugins: manifest inválido: invalid length 1, expected struct FeatureEntry with 3 elements at "
         "line 1 column 43"},
    };
    // A fresh host and capture per case, so each case's single line is checked on its own.
    for (const auto& c : cases) {
        engine_plugins::PluginHost host(qv_test::TEST_FUEL);
        engine_core::log::Capture cap;
        host.load_manifest(c.path);
        EXPECT_TRUE(host.plugins.empty()) << c.path;
        EXPECT_EQ(lines(cap), std::vector<std::string>{c.line});
    }
}

// A module file is read only when it is a regular file within the size
// limit, checked before anything is read: a device or a pipe would never
// end, a huge file would be held whole. The others still load.
TEST_F(ManifestFiles, ModuleFilesPastTheLimitOrNotRegularAreRefusedUnread) {
    // a.wat comes last in the manifest, showing that the refused files before it do not stop it
    // from loading.
    write(root / "plugins" / "a.wat", named("A"));
    {
        // The scope closes the stream, leaving an empty file for resize_file to extend.
        std::ofstream huge(root / "plugins" / "huge.wasm", std::ios::binary);
    }
    // 1ull << 30 is 1073741824, the size the expected message reports.
    fs::resize_file(root / "plugins" / "huge.wasm", 1ull << 30);  // sparse: nothing written
    {
        std::ofstream edge(root / "plugins" / "edge.wasm", std::ios::binary);
    }
    // One byte over the limit; the expected message gives it as 67108865 against 67108864.
    fs::resize_file(root / "plugins" / "edge.wasm", engine_plugins::wasm::MAX_MODULE_BYTES + 1);
    // A FIFO opened for reading blocks until a writer appears, so it must be refused from its type
    // alone.
    ASSERT_EQ(::mkfifo((root / "plugins" / "pipe.wasm").c_str(), 0600), 0);
    // Refused with the same reason as the pipe, so reading from the endless device never starts.
    fs::create_symlink("/dev/zero", root / "plugins" / "zero.wasm");
    write(root / "plugins" / "manifest.json",
          R"({"features": [["huge", "huge.wasm"], ["edge", "edge.wasm"], ["pipe", "pipe.wasm"],
              ["zero", "zero.wasm"], ["a", "a.wat"]]})");
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_manifest(root / "plugins" / "manifest.json");
    EXPECT_EQ(host.plugin_ids(), std::vector<std::string>{"a"});
    // Builds the expected error line for a file in the plugins folder.
    auto refused = [&](const char* file, const std::string& why) {
        return "ERROR engine_plugins: no se pudo leer el wasm \"" + (root / "plugins" / file).string() + "\": " + why;
    };
    EXPECT_EQ(lines(cap), (std::vector<std::string>{
                              refused("huge.wasm", "the file is 1073741824 bytes, more than the limit of 67108864 bytes"),
                              refused("edge.wasm", "the file is 67108865 bytes, more than the limit of 67108864 bytes"),
                              refused("pipe.wasm", "not a regular file"),
                              refused("zero.wasm", "not a regular file"),
                              "INFO engine_plugins: [plugin] A",
                              "INFO engine_plugins: plugin cargado: a",
                          }));
}

// The limit holds for whole files: a module file of exactly the limit is
// read and loads, one byte more is refused unread. Both files are sparse: a
// custom section of zeros pads a small module out to its size.
TEST_F(ManifestFiles, AModuleFileOfExactlyTheLimitLoadsAndOneByteMoreIsRefused) {
    // Writes a module holding one empty function exported as "update", then a custom section whose
    // declared size makes the file exactly `size` bytes. Only the header is written; resize_file
    // adds the remaining zeros sparsely, and they form the rest of the section body.
    auto padded = [&](const char* file, std::uint64_t size) {
        qv_test::wasm_bin::Module m;
        m.funcs.push_back({});
        m.exports.emplace_back("update", 0);
        std::vector<std::uint8_t> bytes = m.encode();
        // Section id 0, its size as a LEB128 of four bytes, the name "pad".
        const std::uint64_t body = size - bytes.size() - 1 - 4;
        // Four LEB128 bytes carry 7 bits each, 28 bits in all. The limit of 67108864 (2^26) fits
        // well below that.
        ASSERT_LT(body, std::uint64_t{1} << 28);
        bytes.push_back(0x00);
        // Seven bits per byte, low bits first, with the continuation bit set on the first three.
        // This pins the size field to exactly four bytes even when the value would need fewer.
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(((body >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0x00)));
        // The name's length (3), then its bytes.
        bytes.insert(bytes.end(), {3, 'p', 'a', 'd'});
        write(root / "plugins" / file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Extending with zeros completes the section body the size field declared.
        fs::resize_file(root / "plugins" / file, size);
    };
    const std::uint64_t limit = engine_plugins::wasm::MAX_MODULE_BYTES;
    // An ASSERT inside the lambda returns only from the lambda; ASSERT_NO_FATAL_FAILURE carries
    // that failure out and stops the test.
    ASSERT_NO_FATAL_FAILURE(padded("limit.wasm", limit));
    ASSERT_NO_FATAL_FAILURE(padded("over.wasm", limit + 1));
    // "over" is listed first, so its refusal must come before "limit" loads.
    write(root / "plugins" / "manifest.json", R"({"features": [["over", "over.wasm"], ["limit", "limit.wasm"]]})");
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_manifest(root / "plugins" / "manifest.json");
    EXPECT_EQ(host.plugin_ids(), std::vector<std::string>{"limit"});
    // The padded module has no "init", so its only line is the load line.
    EXPECT_EQ(lines(cap), (std::vector<std::string>{
                              "ERROR engine_plugins: no se pudo leer el wasm \"" +
                                  (root / "plugins" / "over.wasm").string() +
                                  "\": the file is 67108865 bytes, more than the limit of 67108864 bytes",
                              "INFO engine_plugins: plugin cargado: limit",
                          }));
}

// Bytes handed to the host directly are held to the same limit, before the
// runtime reads any of them.
TEST(ModuleSize, AModulePastTheLimitIsInvalidUnread) {
    // Limit-plus-one bytes of zeros behind a short header. The expected error is the size message,
    // not a parse error, so the check runs before any byte is read.
    std::vector<std::uint8_t> bytes(engine_plugins::wasm::MAX_MODULE_BYTES + 1, 0);
    const std::uint8_t header[] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_plugin("big", bytes);
    EXPECT_TRUE(host.plugins.empty());
    // On failure, shows the last captured line for comparison.
    EXPECT_TRUE(cap.contains("ERROR engine_plugins: plugin 'big': módulo inválido: the module is 67108865 bytes, "
                             "more than the limit of 67108864 bytes (64 MiB)"))
        << (cap.lines().empty() ? "" : cap.lines().back());
}

// The manifest is named by a bare relative name, and a.wat beside it resolves through the working
// directory, which is root here.
TEST_F(ManifestFiles, ABareFileNameResolvesAgainstTheWorkingDirectory) {
    write(root / "a.wat", named("A"));
    write(root / "manifest.json", R"({"features": [["a", "a.wat"]]})");
    const fs::path before = fs::current_path();
    fs::current_path(root);
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    host.load_manifest("manifest.json");
    // The working directory is process-wide, so it is restored right after loading, before any
    // check runs.
    fs::current_path(before);
    EXPECT_EQ(host.plugin_ids(), std::vector<std::string>{"a"});
}

TEST_F(ManifestFiles, PathsInMessagesAreQuotedAndEscaped) {
    // Inside the JSON, \" and \t put a quote and a tab into the file name.
    write(root / "plugins" / "manifest.json", R"({"features": [["x", "we\"ird\tname.wasm"]]})");
    engine_plugins::PluginHost host(qv_test::TEST_FUEL);
    engine_core::log::Capture cap;
    host.load_manifest(root / "plugins" / "manifest.json");
    ASSERT_EQ(lines(cap).size(), 1u);
    // The C++ literal expects a backslash before the quote and the two-character \t, so the path
    // is printed escaped, not raw.
    EXPECT_NE(lines(cap)[0].find("/plugins/we\\\"ird\\tname.wasm\": No such file or directory"), std::string::npos)
        << lines(cap)[0];
}

}  // namespace
