/*
 * Exercises the GPU asset store's file textures: a PNG or JPEG file decodes into a texture chosen
 * by its extension, the same path text is served from a cache, and a file that is missing or will
 * not decode gives texture 0, which reads as white, plus an error line. A watcher on each loaded
 * file's directory reloads a saved file in place under its id, logging each reload, while a broken
 * save keeps the old picture. The fixture writes files into a temporary directory, captures log
 * lines, and syncs with the watcher through a sentinel texture in a second directory. One test
 * lowers the descriptor limit to show loading without a watcher.
 */
#include <sys/resource.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_core/testing/alloc_counter.hpp"
#include "engine_render/gpu_assets.hpp"
#include "gpu_support.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;
using namespace engine_render::gpu_assets;
using qv_test::Rgba;

namespace {

// Colours as the store's texels come back, one byte per channel.
constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba RED{255, 0, 0, 255};
constexpr Rgba GREEN{0, 255, 0, 255};
constexpr Rgba BLUE{0, 0, 255, 255};

// A w x h PNG of one colour, encoded in memory with four channels.
std::string png(int w, int h, Rgba c) { return qv_test::encode_png(w, h, 4, qv_test::solid(w, h, c.r, c.g, c.b, c.a)); }

std::vector<Rgba> all(std::size_t n, Rgba c) { return std::vector<Rgba>(n, c); }

// The prefix that follows the level word in every line the store logs; lines are compared as whole
// strings.
const std::string TARGET = "engine_render::gpu_assets: ";

class TextureFilesTest : public qv_test::StoreTest {
protected:
    // Built from the canonical temporary directory, so the text equals the keys the store records.
    std::string path(const char* name) const { return (dir / name).string(); }
    // The exact line a successful reload of the named file produces.
    std::string reloaded(const char* name) const { return "INFO " + TARGET + "hot-reload: " + path(name); }

    // Counts exact matches, so one reload can be told from two.
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& l : cap.lines()) n += l == line;
        return n;
    }
    bool seen(const std::string& line) const { return count(line) > 0; }

    std::string sentinel_reloaded() const {
        return "INFO " + TARGET + "hot-reload: " + (sentinel_dir / "sentinel.png").string();
    }

    // Re-saves a sentinel texture and waits for its reload. The sentinel
    // lives in a directory of its own, watched only once it is loaded, so
    // each save gives exactly one reload; the watcher reports in order, so
    // once it is seen every earlier change has been applied or ignored.
    void flush_changes() {
        // The sentinel is made and loaded on the first flush only, so its directory is watched
        // from then on and no reload of it comes before the first save; flush k then waits for
        // exactly k sentinel reloads.
        if (!sentinel) {
            qv_test::write_bytes(sentinel_dir / "sentinel.png", png(1, 1, BLUE));
            sentinel = store().load_texture((sentinel_dir / "sentinel.png").string());
        }
        // Incremented before the save so the poll waits for this flush's reload, not an earlier
        // one.
        ++flushes;
        qv_test::write_by_rename(sentinel_dir / "sentinel.png", png(1, 1, BLUE));
        ASSERT_TRUE(poll_until([&] { return count(sentinel_reloaded()) == flushes; }));
    }

    // dir holds the files under test; sentinel_dir keeps the sentinel's events apart from them.
    qv_test::TempDir dir;
    qv_test::TempDir sentinel_dir;
    engine_core::log::Capture cap;
    std::optional<TextureId> sentinel;
    std::size_t flushes = 0;
};

}  // namespace

// Ids are handed out 1, 2, 3 in load order, 0 being white. The PNG keeps its alpha of 128; the
// three-channel JPEG comes back opaque and, being lossy, within 3 of grey 100. Three files in one
// directory add that directory to the watched set once.
TEST_F(TextureFilesTest, PngAndJpegFilesBecomeTexturesAndTheirDirectoryIsWatchedOnce) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", qv_test::encode_png(2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 128}));
    qv_test::write_bytes(dir / "b.jpg", qv_test::encode_jpeg(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 100)));
    qv_test::write_bytes(dir / "c.png", png(1, 1, GREEN));

    TextureId ia = a.load_texture(path("a.png"));
    TextureId ib = a.load_texture(path("b.jpg"));
    TextureId ic = a.load_texture(path("c.png"));
    EXPECT_EQ(ia, 1u);
    EXPECT_EQ(ib, 2u);
    EXPECT_EQ(ic, 3u);
    EXPECT_EQ(texels(a, ia), (std::vector<Rgba>{RED, {0, 0, 255, 128}}));
    auto jpeg = texels(a, ib);
    ASSERT_EQ(jpeg.size(), 64u);
    for (const auto& t : jpeg) EXPECT_TRUE(qv_test::near(t, {100, 100, 100, 255}, 3)) << t;

    // Both names and paths map the path text to the id.
    EXPECT_EQ(a.names.at(path("a.png")), ia);
    EXPECT_EQ(a.paths.at(path("b.jpg")), ib);
    ASSERT_TRUE(a.hot_reload);
    EXPECT_EQ(a.hot_reload->watched, (std::unordered_set<std::string>{dir.path().string()}));
    // Successful loads log nothing.
    EXPECT_TRUE(cap.lines().empty());
}

// The second load with the same text returns the cached id without reading the file; two textures
// means white plus this one.
TEST_F(TextureFilesTest, TheSamePathTextIsServedFromTheCacheWithoutTheFile) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    TextureId id = a.load_texture(path("a.png"));
    fs::remove(dir / "a.png");
    EXPECT_EQ(a.load_texture(path("a.png")), id);
    EXPECT_EQ(a.textures.size(), 2u);
    EXPECT_TRUE(cap.lines().empty());
}

// A missing file gives 0 and one error line. The failure is remembered, so the same path text is
// not tried again even once a file exists; it is kept out of paths, watches no directory and
// creates no texture beyond white.
TEST_F(TextureFilesTest, AMissingFileIsRememberedAsWhiteAndNotWatched) {
    GpuAssets& a = store();
    EXPECT_EQ(a.load_texture(path("missing.png")), 0u);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"ERROR " + TARGET + "no se pudo cargar textura " +
                                                     path("missing.png") +
                                                     ": No such file or directory. Uso blanco."}));
    qv_test::write_bytes(dir / "missing.png", png(1, 1, RED));
    EXPECT_EQ(a.load_texture(path("missing.png")), 0u);
    EXPECT_EQ(cap.lines().size(), 1u);  // not tried again
    EXPECT_TRUE(a.paths.empty());
    EXPECT_TRUE(a.hot_reload->watched.empty());
    EXPECT_EQ(a.textures.size(), 1u);
}

// The extension chooses the decoder, so JPEG bytes named .png fail. Unlike a missing file, the
// path is recorded in paths as 0 and its directory watched, yet a later valid save reloads nothing
// and texture 0 stays white.
TEST_F(TextureFilesTest, AFileThatDoesNotDecodeIsWhiteAndItsLaterVersionsLeaveWhiteAlone) {
    GpuAssets& a = store();
    // JPEG content under a PNG name: the extension decides, so it fails.
    qv_test::write_bytes(dir / "bad.png", qv_test::encode_jpeg(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 0)));
    EXPECT_EQ(a.load_texture(path("bad.png")), 0u);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"ERROR " + TARGET + "no se pudo cargar textura " +
                                                     path("bad.png") + ": not a PNG file. Uso blanco."}));
    EXPECT_EQ(a.paths.at(path("bad.png")), 0u);
    EXPECT_EQ(a.hot_reload->watched.size(), 1u);

    // flush_changes returns only once the watcher has passed this save.
    qv_test::write_by_rename(dir / "bad.png", png(1, 1, RED));
    flush_changes();
    EXPECT_FALSE(seen(reloaded("bad.png")));
    EXPECT_EQ(texels(a, 0), std::vector<Rgba>{WHITE});
}

// A write in place rather than by rename; the first reload event may catch the file mid-write, so
// the test also waits for the final width of 3.
TEST_F(TextureFilesTest, SavingALoadedFileInPlaceReplacesThePictureUnderTheSameId) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(2, 2, RED));
    TextureId id = a.load_texture(path("a.png"));
    qv_test::write_bytes(dir / "a.png", png(3, 1, GREEN));  // another size too
    ASSERT_TRUE(poll_until([&] { return seen(reloaded("a.png")); }));
    // The writer may still be mid-write at the first event; the last event
    // of the save carries the final content.
    ASSERT_TRUE(poll_until([&] { return a.textures[id]->texture.width() == 3u; }));
    EXPECT_EQ(texels(a, id), all(3, GREEN));
    EXPECT_EQ(a.textures.size(), 2u);
}

// A save by rename gives one reload, counted after the sentinel shows all events were handled.
TEST_F(TextureFilesTest, SavingThroughARenameReloadsOncePerChange) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    TextureId id = a.load_texture(path("a.png"));
    qv_test::write_by_rename(dir / "a.png", png(1, 1, GREEN));
    flush_changes();
    EXPECT_EQ(count(reloaded("a.png")), 1u);
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{GREEN});
}

// A broken save logs a warning and leaves the texture untouched, down to its bind group; the next
// valid save reloads it.
TEST_F(TextureFilesTest, ABrokenVersionKeepsTheOldPictureUntilAValidOneFollows) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    TextureId id = a.load_texture(path("a.png"));
    const auto before = a.textures[id]->bind_group;

    qv_test::write_by_rename(dir / "a.png", "this is no picture");
    const std::string failed = "WARN " + TARGET + "hot-reload falló " + path("a.png") + ": not a PNG file";
    ASSERT_TRUE(poll_until([&] { return seen(failed); }));
    EXPECT_TRUE(a.textures[id]->bind_group == before);
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{RED});

    qv_test::write_by_rename(dir / "a.png", png(1, 1, BLUE));
    ASSERT_TRUE(poll_until([&] { return seen(reloaded("a.png")); }));
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{BLUE});
}

// freed's slot is reused by an unrelated texture, so the later save of freed.png must not
// overwrite it. Changes to deleted, freed and never-loaded files produce no line besides the
// sentinel's own reloads.
TEST_F(TextureFilesTest, ChangesToFilesThatAreNoTargetChangeNothing) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "kept.png", png(1, 1, RED));
    qv_test::write_bytes(dir / "deleted.png", png(1, 1, RED));
    qv_test::write_bytes(dir / "freed.png", png(1, 1, RED));
    TextureId kept = a.load_texture(path("kept.png"));
    a.load_texture(path("deleted.png"));
    TextureId freed = a.load_texture(path("freed.png"));

    a.free_texture(freed);
    EXPECT_FALSE(a.names.contains(path("freed.png")));
    EXPECT_FALSE(a.paths.contains(path("freed.png")));
    TextureId reused = a.create_texture_rgba(1, 1, std::vector<std::uint8_t>{0, 255, 0, 255});
    EXPECT_EQ(reused, freed);

    fs::remove(dir / "deleted.png");
    qv_test::write_by_rename(dir / "freed.png", png(1, 1, BLUE));
    qv_test::write_bytes(dir / "never-loaded.png", png(1, 1, BLUE));
    flush_changes();
    for (const auto& l : cap.lines()) EXPECT_EQ(l, sentinel_reloaded());
    EXPECT_EQ(texels(a, reused), std::vector<Rgba>{GREEN});
    EXPECT_EQ(texels(a, kept), std::vector<Rgba>{RED});
}

// A relative and an absolute text for one file give two textures; paths maps the file to the later
// id, so only that texture reloads.
TEST_F(TextureFilesTest, TwoPathTextsOfOneFileGiveTwoTexturesAndOnlyTheLaterReloads) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    const std::string relative = fs::relative(dir / "a.png", fs::current_path()).string();
    ASSERT_NE(relative, path("a.png"));
    TextureId first = a.load_texture(path("a.png"));
    TextureId second = a.load_texture(relative);
    EXPECT_NE(first, second);
    EXPECT_EQ(a.paths.at(path("a.png")), second);

    qv_test::write_by_rename(dir / "a.png", png(1, 1, GREEN));
    flush_changes();
    EXPECT_EQ(count(reloaded("a.png")), 1u);
    EXPECT_EQ(texels(a, first), std::vector<Rgba>{RED});
    EXPECT_EQ(texels(a, second), std::vector<Rgba>{GREEN});
}

// other is freed first and id last, so the next allocation takes id. Freeing also dropped the
// cached name, so the file is read again and shows the new green content.
TEST_F(TextureFilesTest, AFreedFileLoadsAgainIntoTheMostRecentlyFreedSlot) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    TextureId id = a.load_texture(path("a.png"));
    TextureId other = a.create_texture_rgba(1, 1, std::vector<std::uint8_t>{0, 0, 0, 255});
    a.free_texture(other);
    a.free_texture(id);
    qv_test::write_bytes(dir / "a.png", png(1, 1, GREEN));
    EXPECT_EQ(a.load_texture(path("a.png")), id);  // read again, not cached
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{GREEN});
    EXPECT_EQ(a.paths.at(path("a.png")), id);
}

// After the flush the watcher has nothing left to deliver, and 100 polls must allocate nothing.
TEST_F(TextureFilesTest, AFrameWithoutChangesCostsNoAllocation) {
    GpuAssets& a = store();
    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    a.load_texture(path("a.png"));
    flush_changes();  // the watcher is running and has delivered everything
    engine_core::testing::AllocationScope scope;
    for (int frame = 0; frame < 100; ++frame) a.poll_hot_reload();
    EXPECT_EQ(scope.count(), 0u);
}

TEST_F(TextureFilesTest, WithoutAWatcherFilesStillLoadAndPollingDoesNothing) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own while it checks
    // calls, so it cannot run with none left.
    GTEST_SKIP() << "needs a process without sanitizers";
#endif
    // Exhaust the descriptor numbers so that the watcher cannot be made.
    assets.reset();
    // Probes descriptor numbers with F_GETFD up to the first one not open; setting the soft limit
    // to that number leaves no descriptor free, so making the watcher fails.
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    // Cleared so the only captured line is the watcher's warning.
    cap.clear();
    // The limit is lowered only around the store's construction and restored right after, so the
    // file writes below still work.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    assets.emplace(device(), queue());
    ::setrlimit(RLIMIT_NOFILE, &saved);

    GpuAssets& a = store();
    // Without a watcher hot_reload is empty, and the warning carries the system's text for the
    // exhausted descriptors.
    EXPECT_FALSE(a.hot_reload.has_value());
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"WARN " + TARGET + "hot-reload deshabilitado: Too many open files"}));

    qv_test::write_bytes(dir / "a.png", png(1, 1, RED));
    // Loading does not need the watcher: ids still start at 1.
    TextureId id = a.load_texture(path("a.png"));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{RED});
    qv_test::write_by_rename(dir / "a.png", png(1, 1, GREEN));
    // Gives a watcher time to see the rename; without one, polling changes nothing and the texture
    // stays red.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.poll_hot_reload();
    EXPECT_EQ(texels(a, id), std::vector<Rgba>{RED});
}
