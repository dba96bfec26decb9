#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_platform/files.hpp"

namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-files-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
};
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    fs::path f = dir.path / "settings.json";
    ASSERT_FALSE(engine_platform::write_file_atomic(f, "a much longer first version of the file"));
    ASSERT_FALSE(engine_platform::write_file_atomic(f, "{}"));
    EXPECT_EQ(engine_platform::read_file(f), "{}");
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
    ASSERT_FALSE(engine_platform::write_file_atomic(dir.path / "plain", "x"));
    auto err = engine_platform::write_file_atomic(dir.path / "plain" / "f.json", "y");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("Not a directory"), std::string::npos) << *err;
    EXPECT_EQ(engine_platform::read_file(dir.path / "plain"), "x");
}

TEST(Files, MissingDirectoryAndMissingFile) {
    TempDir dir;
    EXPECT_TRUE(engine_platform::write_file_atomic(dir.path / "no" / "such" / "f.json", "x").has_value());
    EXPECT_FALSE(engine_platform::read_file(dir.path / "missing").has_value());
    EXPECT_FALSE(engine_platform::read_file(dir.path).has_value());  // a directory reads as nothing
}
