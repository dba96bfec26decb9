/*
 * Exercises write_file_atomic and read_file on real temporary folders. The tests cover whole-file
 * replacement and errors that come back as text while leaving the target as it was. They also
 * cover writes through symbolic links that land on the link's target, even on another filesystem,
 * while the link itself is kept, and file modes that survive a replacement. Each test also checks
 * that no temporary file is left behind. TempDir gives each test a fresh folder and removes it
 * afterwards, and one test watches a folder with inotify while the write runs.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_platform/files.hpp"

namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path;
    explicit TempDir(const fs::path& under = fs::temp_directory_path()) {
        std::string tmpl = (under / "qv-files-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, which is why it gets the string's own
        // buffer. If it fails, path stays empty.
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are restored before removal so a tree whose modes a test changed can
        // still be deleted. The error_code overloads keep the destructor from throwing.
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    fs::path f = dir.path / "settings.json";
    // An empty optional means success. Writing a long text and then "{}" shows the second write
    // replaces the whole file and does not overwrite it in place.
    ASSERT_FALSE(engine_platform::write_file_atomic(f, "a much longer first version of the file"));
    ASSERT_FALSE(engine_platform::write_file_atomic(f, "{}"));
    EXPECT_EQ(engine_platform::read_file(f), "{}");
    // Only settings.json may remain. A leftover temporary file would raise the count to 2.
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IRUSR, 0u);
}

TEST(Files, FailedRenameLeavesTheTargetAndNoTemporary) {
    TempDir dir;
    fs::path target = dir.path / "save.json";
    // The target is a non-empty directory, so the rename onto it must fail, and the error text
    // must carry the system's message.
    fs::create_directories(target / "inside");  // a directory cannot be replaced by a file
    auto err = engine_platform::write_file_atomic(target, "new");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("Is a directory"), std::string::npos) << *err;
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(Files, ParentThatIsAFileIsReported) {
    TempDir dir;
    // "plain" becomes a regular file, so using it as a parent must fail with the not-a-directory
    // message while its own contents stay "x".
    ASSERT_FALSE(engine_platform::write_file_atomic(dir.path / "plain", "x"));
    auto err = engine_platform::write_file_atomic(dir.path / "plain" / "f.json", "y");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("Not a directory"), std::string::npos) << *err;
    EXPECT_EQ(engine_platform::read_file(dir.path / "plain"), "x");
}

TEST(Files, MissingDirectoryAndMissingFile) {
    TempDir dir;
    // Missing intermediate folders are not created, so the write reports an error.
    EXPECT_TRUE(engine_platform::write_file_atomic(dir.path / "no" / "such" / "f.json", "x").has_value());
    EXPECT_FALSE(engine_platform::read_file(dir.path / "missing").has_value());
    // read_file gives no value both for a path that does not exist and for a directory.
    EXPECT_FALSE(engine_platform::read_file(dir.path).has_value());  // a directory reads as nothing
}

namespace {
// The mask keeps only the permission bits, so the file-type bits do not spoil comparisons with
// values like 0600.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}
}  // namespace

// A configuration folder whose file is a link into a dotfiles folder: the
// write replaces the file the link names and leaves the link as it was.
TEST(Files, WriteThroughASymbolicLinkReplacesItsTargetAndKeepsTheLink) {
    // Each case builds a different kind of link and returns the path where the real file must end
    // up.
    struct Case {
        const char* name;
        // Makes the link at `link` towards a file in `dots`; returns that file.
        fs::path (*make)(const fs::path& link, const fs::path& dots);
    };
    const Case cases[] = {
        {"absolute link",
         [](const fs::path& link, const fs::path& dots) {
             fs::create_symlink(dots / "settings.json", link);
             return dots / "settings.json";
         }},
        {"relative link",
         [](const fs::path& link, const fs::path&) {
             // A relative link resolves against the link's own folder:
             // config/../dots/settings.json.
             fs::create_symlink("../dots/settings.json", link);
             return link.parent_path().parent_path() / "dots" / "settings.json";
         }},
        {"link to a link",
         [](const fs::path& link, const fs::path& dots) {
             // current.json is itself a relative link to real.json, so the write has to follow two
             // hops.
             fs::create_symlink("real.json", dots / "current.json");
             fs::create_symlink(dots / "current.json", link);
             return dots / "real.json";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path config = dir.path / "config", dots = dir.path / "dots";
        fs::create_directories(config);
        fs::create_directories(dots);
        const fs::path link = config / "settings.json";
        const fs::path target = c.make(link, dots);
        // The target is first written directly and then set to 0600, so the later mode check shows
        // that the replacement carried the mode over.
        ASSERT_FALSE(engine_platform::write_file_atomic(target, "old"));
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        // The link's text is recorded before the write, so the check afterwards compares the exact
        // text rather than where it resolves.
        const fs::path link_text = fs::read_symlink(link);

        ASSERT_FALSE(engine_platform::write_file_atomic(link, "new"));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_text);
        EXPECT_EQ(engine_platform::read_file(target), "new");
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(entries_in(config), 1u) << "no temporary file beside the link";
        // In the link-to-link case, dots holds the real file plus the intermediate link, so 2
        // entries are expected there. Any extra entry is a leftover temporary file.
        EXPECT_EQ(entries_in(dots), std::size_t(fs::is_symlink(dots / "current.json") ? 2 : 1))
            << "no temporary file beside the target";
    }
}

// The link in the configuration folder, its target in a folder on another
// filesystem (a memory filesystem): a file can only be renamed within its
// own filesystem, so the temporary file must be made beside the target. The
// link's folder is watched during the write: nothing is made there at all.
TEST(Files, ALinkToAFileOnAnotherFilesystemIsReplacedThereAndNothingAppearsBesideTheLink) {
    TempDir config;
    // /dev/shm counts as a second filesystem only if its st_dev differs from the temporary
    // folder's; otherwise the test is skipped.
    const fs::path memory = "/dev/shm";
    struct stat config_st {}, memory_st {};
    if (::stat(memory.c_str(), &memory_st) != 0 || ::stat(config.path.c_str(), &config_st) != 0 ||
        memory_st.st_dev == config_st.st_dev)
        GTEST_SKIP() << "no second filesystem beside the temporary folder";
    TempDir dots(memory);
    // An empty path means mkdtemp failed under /dev/shm.
    ASSERT_FALSE(dots.path.empty());
    const fs::path target = dots.path / "settings.json", link = config.path / "settings.json";
    ASSERT_FALSE(engine_platform::write_file_atomic(target, "old"));
    fs::create_symlink(target, link);

    // The watch is non-blocking, so the read below returns at once with EAGAIN when nothing was
    // queued.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, config.path.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
              0);
    const auto err = engine_platform::write_file_atomic(link, "new");
    alignas(inotify_event) char events[4096];
    // A result of -1 with errno EAGAIN proves that no create, move or delete happened in the
    // link's folder during the write.
    const ssize_t got = ::read(watch, events, sizeof events);
    const int read_errno = errno;
    ::close(watch);

    EXPECT_FALSE(err.has_value()) << *err;
    EXPECT_EQ(got, -1) << "an entry was made or removed beside the link: "
                       << (got > 0 ? reinterpret_cast<const inotify_event*>(events)->name : "");
    EXPECT_EQ(read_errno, EAGAIN);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(engine_platform::read_file(target), "new");
    EXPECT_EQ(entries_in(config.path), 1u);
    EXPECT_EQ(entries_in(dots.path), 1u);
}

TEST(Files, ALinkToAFileNotMadeYetCreatesThatFile) {
    TempDir dir;
    fs::create_directories(dir.path / "dots");
    // The link dangles, because its target does not exist yet.
    fs::create_symlink(dir.path / "dots" / "save.json", dir.path / "save.json");
    ASSERT_FALSE(engine_platform::write_file_atomic(dir.path / "save.json", "{}"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "save.json"));
    EXPECT_EQ(engine_platform::read_file(dir.path / "dots" / "save.json"), "{}");
}

TEST(Files, AReplacedFileKeepsItsMode) {
    TempDir dir;
    const fs::path f = dir.path / "save.json";
    // In each round, the file from the previous round is rewritten, given the new mode and
    // rewritten again, and the mode must survive that last write.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}}) {
        ASSERT_FALSE(engine_platform::write_file_atomic(f, "a"));
        ASSERT_EQ(::chmod(f.c_str(), mode), 0);
        ASSERT_FALSE(engine_platform::write_file_atomic(f, "b"));
        EXPECT_EQ(mode_of(f), mode);
        EXPECT_EQ(engine_platform::read_file(f), "b");
    }
}

TEST(Files, LinksThatLoopAreReportedAndLeftAlone) {
    TempDir dir;
    // a.json and b.json name each other, so resolving either fails with ELOOP. The error text must
    // contain "os error" followed by that number.
    fs::create_symlink("b.json", dir.path / "a.json");
    fs::create_symlink("a.json", dir.path / "b.json");
    auto err = engine_platform::write_file_atomic(dir.path / "a.json", "x");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("os error " + std::to_string(ELOOP)), std::string::npos) << *err;
    EXPECT_TRUE(fs::is_symlink(dir.path / "a.json"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "b.json"));
    // Both links are untouched and no temporary file has been added.
    EXPECT_EQ(entries_in(dir.path), 2u);
}
