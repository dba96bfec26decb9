/*
 * Tests of client start-up: choosing the locale, finding the directory that holds assets/ and
 * plugins/manifest.json and moving into it, reading the locale table, and tuning the heap. The
 * assets and locale tests change the process's working directory and restore it at the end, so
 * they depend on running one at a time. TempDir and make_root build throwaway trees under /tmp.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <malloc.h>

#include "engine_core/log.hpp"
#include "qv_client/startup.hpp"

namespace fs = std::filesystem;
using engine_core::i18n::Locales;
using qv_client::choose_locale;

namespace {
// Builds a table whose fallback is "en" and adds each given language with one key, so only the
// list of languages matters to choose_locale.
Locales table(std::initializer_list<const char*> langs) {
    Locales l("en");
    for (const char* lang : langs) l.add(lang, "k", "v");
    return l;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-root-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void make_root(const fs::path& dir) {
    fs::create_directories(dir / "assets");
    fs::create_directories(dir / "plugins");
    std::ofstream(dir / "plugins" / "manifest.json") << "{}";
}
}  // namespace

TEST(ChooseLocale, Order) {
    struct Case {
        Locales locales;
        std::optional<std::string_view> forced;
        std::string_view saved;
        std::optional<std::string_view> preferred;
        const char* want;
    };
    // Forced wins over saved, and saved wins over preferred, but each counts only if it matches a
    // language exactly. Otherwise the part of preferred before '_' is tried ("pt_BR" picks "pt"),
    // then "en" if present, then the first language in sorted order. With no language at all the
    // answer is "es", not the table's fallback "en".
    const Case cases[] = {
        {table({"en", "es"}), "es", "en", "en_US", "es"},
        {table({"en", "es"}), "fr", "es", std::nullopt, "es"},      // forced but missing: ignored
        {table({"en", "es"}), std::nullopt, "fr", "es_ES", "es"},   // saved but missing: ignored
        {table({"en", "pt"}), std::nullopt, "", "pt_BR", "pt"},
        {table({"de", "en"}), std::nullopt, "", "en-US", "en"},
        {table({"de", "es"}), std::nullopt, "", "DE", "de"},
        {table({"pt", "ca"}), std::nullopt, "", "fr_FR", "ca"},     // first in sorted order
        {table({"pt", "en"}), std::nullopt, "", "fr_FR", "en"},
        {table({"pt", "ca"}), std::nullopt, "", "_x", "ca"},        // nothing before '_'
        {table({}), std::nullopt, "", "en_US", "es"},               // empty table
        {table({"en"}), "EN", "", std::nullopt, "en"},              // case-sensitive
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_locale(c.locales, c.forced, c.saved, c.preferred), c.want)
            << (c.preferred ? *c.preferred : "-");
}

TEST(AssetsRoot, CandidatesAreLiteralJoins) {
    // The candidates are the working directory, then the executable's directory, its ../Resources
    // and its parent, joined without resolving "..". A missing input just drops its entries.
    auto c = qv_client::assets_root_candidates(fs::path("/work"), fs::path("/opt/qv/bin/qv-client"));
    EXPECT_EQ(c, (std::vector<fs::path>{"/work", "/opt/qv/bin", "/opt/qv/bin/../Resources", "/opt/qv/bin/.."}));
    EXPECT_EQ(qv_client::assets_root_candidates(std::nullopt, fs::path("/a/b")),
              (std::vector<fs::path>{"/a", "/a/../Resources", "/a/.."}));
    EXPECT_EQ(qv_client::assets_root_candidates(fs::path("/w"), std::nullopt), (std::vector<fs::path>{"/w"}));
}

TEST(AssetsRoot, NeedsTheAssetsDirectoryAndTheManifestFile) {
    TempDir d;
    EXPECT_FALSE(qv_client::is_assets_root(d.path));
    fs::create_directories(d.path / "assets");
    EXPECT_FALSE(qv_client::is_assets_root(d.path));
    // A directory named manifest.json does not count; the manifest has to be a file.
    fs::create_directories(d.path / "plugins" / "manifest.json");  // a directory, not a file
    EXPECT_FALSE(qv_client::is_assets_root(d.path));
    fs::remove(d.path / "plugins" / "manifest.json");
    std::ofstream(d.path / "plugins" / "manifest.json") << "{}";
    EXPECT_TRUE(qv_client::is_assets_root(d.path));

    TempDir linked;  // both entries reached through symbolic links
    make_root(linked.path / "real");
    fs::create_directory_symlink(linked.path / "real" / "assets", linked.path / "assets");
    fs::create_directory_symlink(linked.path / "real" / "plugins", linked.path / "plugins");
    // Both entries are reached through directory links, so links are followed.
    EXPECT_TRUE(qv_client::is_assets_root(linked.path));
}

TEST(AssetsRoot, EnteringChangesTheWorkingDirectoryOrWarns) {
    const fs::path before = fs::current_path();
    TempDir d;
    make_root(d.path);
    TempDir elsewhere;
    fs::current_path(elsewhere.path);
    {
        engine_core::log::Capture cap;
        // later candidates are not tested once one qualifies
        EXPECT_EQ(qv_client::enter_assets_root({elsewhere.path, d.path, "/nonexistent"}), d.path);
        EXPECT_EQ(fs::current_path(), d.path);
        EXPECT_TRUE(cap.lines().empty());
    }
    fs::remove_all(d.path / "assets");
    {
        engine_core::log::Capture cap;
        // When no candidate qualifies, it returns nothing, logs one warning and leaves the working
        // directory where it was, which here is d.path from the previous step.
        EXPECT_FALSE(qv_client::enter_assets_root({d.path, elsewhere.path}).has_value());
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                                   "WARN qv_client: no encontré assets/ ni plugins/manifest.json cerca del "
                                   "ejecutable; sigo desde el cwd"}));
        EXPECT_EQ(fs::current_path(), d.path);
    }
    fs::current_path(before);
}

TEST(LocaleTable, UnreadableFileGivesAnEmptyTableWithEmptyFallback) {
    const fs::path before = fs::current_path();
    TempDir d;
    fs::current_path(d.path);
    // The table is read from plugins/locales.json relative to the working directory. With no such
    // file the result has no languages and an empty fallback, while a readable file brings the
    // "en" fallback.
    auto t = qv_client::read_locale_table();
    EXPECT_TRUE(t.langs().empty());
    EXPECT_EQ(t.fallback, "");
    fs::create_directories("plugins");
    std::ofstream("plugins/locales.json") << R"({"es":{"a":"b"}})";
    auto t2 = qv_client::read_locale_table();
    EXPECT_EQ(t2.fallback, "en");
    EXPECT_TRUE(t2.has("es"));
    fs::current_path(before);
}

// The sanitizers bring their own allocator, which has no such thresholds.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Heap, LargeBlocksStayMappedAfterALargerOneWasFreed) {
    // The test passes only if, after configure_heap, a 1 MiB block still gets a mapping of its
    // own, even though glibc would raise its dynamic threshold once the 8 MiB mapping is freed.
    qv_client::configure_heap();
    // Left to itself, glibc would now serve blocks of up to 8 MiB from the
    // heap, where each leaves a hole of its own size when freed.
    void* volatile big = std::malloc(8u << 20);
    // Writing one byte puts each block to real use, and volatile keeps the compiler from dropping
    // the malloc and free pair.
    static_cast<char*>(big)[0] = 1;
    std::free(big);
    // hblks counts the chunks glibc currently serves through their own mmap, and freeing the 8 MiB
    // block has already taken it off that count.
    const std::size_t mapped = mallinfo2().hblks;
    void* volatile block = std::malloc(1u << 20);
    static_cast<char*>(block)[0] = 1;
    EXPECT_EQ(mallinfo2().hblks, mapped + 1) << "a 1 MiB block has a mapping of its own";
    std::free(block);
}
#endif
