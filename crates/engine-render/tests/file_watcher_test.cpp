/*
 * Tests the unbounded channel, FileWatcher and the change forwarder on real temporary directories.
 * Recorder collects, under its mutex, what a watcher's handler delivers on the watcher's thread,
 * and wakes the test thread. That thread waits, with a time limit, for a given event kind and
 * path. The tests cover events for writes, renames, permission changes and removals, watching
 * without subdirectories, registration errors, silence after destruction, and which events the
 * forwarder passes into a channel.
 */
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_render/channel.hpp"
#include "engine_render/file_watcher.hpp"
#include "hot_reload.hpp"
#include "engine_rhi/testing/wait.hpp"
#include "test_files.hpp"

namespace fs = std::filesystem;
using namespace engine_render::gpu_assets;
using engine_render::unbounded_channel;

namespace {

// Records what a watcher delivers, for waiting on it from the test thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WatchEvent> events;
    std::vector<std::string> errors;

    // The handler keeps `this`, so the Recorder must outlive its watcher; each test declares it
    // first so that it is destroyed last.
    EventHandler handler() {
        return [this](WatchResult r) {
            std::lock_guard lock(mutex);
            if (auto* e = std::get_if<WatchEvent>(&r))
                events.push_back(std::move(*e));
            else
                errors.push_back(std::get<WatchError>(r).message);
            cv.notify_all();
        };
    }

    // Callers hold mutex; with no modify given, any ModifyKind matches.
    bool saw(EventKind kind, const fs::path& path, std::optional<ModifyKind> modify = std::nullopt) {
        for (const auto& e : events)
            if (e.kind == kind && (!modify || e.modify == *modify))
                for (const auto& p : e.paths)
                    if (p == path) return true;
        return false;
    }
    bool saw_path(const fs::path& path) {
        for (const auto& e : events)
            for (const auto& p : e.paths)
                if (p == path) return true;
        return false;
    }

    // Waits for an event of `kind` on `path` (false when none came).
    bool wait_for(EventKind kind, const fs::path& path, std::optional<ModifyKind> modify = std::nullopt) {
        std::unique_lock lock(mutex);
        // Returns false after kEventLimit with no match; the predicate is checked again on every
        // wakeup.
        return cv.wait_for(lock, rhi_test::kEventLimit, [&] { return saw(kind, path, modify); });
    }
};

FileWatcher make_watcher(Recorder& rec) {
    std::string error;
    // A failed create throws, which fails the calling test.
    auto w = FileWatcher::create(rec.handler(), error);
    if (!w) throw std::runtime_error("watcher: " + error);
    return std::move(*w);
}

}  // namespace

TEST(Channel, DeliversInOrderAcrossThreadsAndDropsAfterTheReceiver) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_FALSE(rx.try_recv().has_value());
    // The producer owns a copy of tx. After join, all 10000 values must already be queued in send
    // order.
    std::thread producer([tx = tx] {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    });
    producer.join();
    for (int i = 0; i < 10000; ++i) {
        auto v = rx.try_recv();
        ASSERT_TRUE(v.has_value());
        ASSERT_EQ(*v, i);
    }
    EXPECT_FALSE(rx.try_recv().has_value());

    { auto gone = std::move(rx); }
    // The receiver moved into the closed scope was the only one, so send now reports failure.
    EXPECT_FALSE(tx.send(1));
}

TEST(FileWatcher, ReportsCreationWritesRenamesAndRemovalsInOneDirectory) {
    qv_test::TempDir dir;
    Recorder rec;
    FileWatcher watcher = make_watcher(rec);
    ASSERT_EQ(watcher.watch(dir.path()), std::nullopt);

    // A fresh write appears as both a creation and a data change of the same path.
    qv_test::write_bytes(dir / "a.png", "one");
    EXPECT_TRUE(rec.wait_for(EventKind::Create, dir / "a.png"));
    EXPECT_TRUE(rec.wait_for(EventKind::Modify, dir / "a.png", ModifyKind::Data));

    qv_test::write_by_rename(dir / "a.png", "two");
    // Replacing a file by rename reports a name change on the target path.
    EXPECT_TRUE(rec.wait_for(EventKind::Modify, dir / "a.png", ModifyKind::Name));

    fs::permissions(dir / "a.png", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(rec.wait_for(EventKind::Modify, dir / "a.png", ModifyKind::Metadata));

    fs::remove(dir / "a.png");
    EXPECT_TRUE(rec.wait_for(EventKind::Remove, dir / "a.png"));
    // errors is read under the lock, since the watcher thread may still deliver events.
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.errors.empty());
}

TEST(FileWatcher, DirectoriesAreWatchedWithoutTheirSubdirectories) {
    qv_test::TempDir dir;
    Recorder rec;
    FileWatcher watcher = make_watcher(rec);
    ASSERT_EQ(watcher.watch(dir.path()), std::nullopt);

    fs::create_directory(dir / "sub");
    // Seeing sub's creation first proves the watch was active before inner.png was written.
    ASSERT_TRUE(rec.wait_for(EventKind::Create, dir / "sub"));
    qv_test::write_bytes(dir / "sub" / "inner.png", "x");
    // Events of one watcher arrive in order: once the later change is seen,
    // the inner one would have been too.
    qv_test::write_bytes(dir / "sentinel", "x");
    ASSERT_TRUE(rec.wait_for(EventKind::Create, dir / "sentinel"));
    std::lock_guard lock(rec.mutex);
    EXPECT_FALSE(rec.saw_path(dir / "sub" / "inner.png"));
}

TEST(FileWatcher, RegisteringAMissingDirectoryFailsWithTheSystemText) {
    qv_test::TempDir dir;
    Recorder rec;
    FileWatcher watcher = make_watcher(rec);
    auto err = watcher.watch(dir / "nope");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("No such file or directory"), std::string::npos) << *err;
    qv_test::write_bytes(dir / "plain-file", "x");
    // A regular file is refused as well as a missing path.
    EXPECT_TRUE(watcher.watch(dir / "plain-file").has_value());  // not a directory
}

TEST(FileWatcher, StopsItsThreadWhenDestroyed) {
    qv_test::TempDir dir;
    Recorder rec;
    {
        FileWatcher watcher = make_watcher(rec);
        ASSERT_EQ(watcher.watch(dir.path()), std::nullopt);
        qv_test::write_bytes(dir / "before", "x");
        ASSERT_TRUE(rec.wait_for(EventKind::Create, dir / "before"));
    }
    std::size_t seen = 0;
    {
        std::lock_guard lock(rec.mutex);
        seen = rec.events.size();
    }
    // Once the watcher is destroyed, this write must add no event within 50 ms.
    qv_test::write_bytes(dir / "after", "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.events.size(), seen);
}

TEST(ChangeForwarder, SendsPathsOfCreationsAndModificationsOnly) {
    auto [tx, rx] = unbounded_channel<fs::path>();
    EventHandler forward = make_change_forwarder(tx);
    // Only Create and Modify events pass, with every path of each, including both names of a
    // rename. Access, Remove and Other events and errors are dropped.
    forward(WatchEvent{EventKind::Create, ModifyKind::Any, {"/d/created"}});
    forward(WatchEvent{EventKind::Access, ModifyKind::Any, {"/d/accessed"}});
    forward(WatchEvent{EventKind::Modify, ModifyKind::Data, {"/d/data"}});
    forward(WatchEvent{EventKind::Remove, ModifyKind::Any, {"/d/removed"}});
    forward(WatchEvent{EventKind::Modify, ModifyKind::Metadata, {"/d/meta"}});
    forward(WatchError{"lost events"});
    forward(WatchEvent{EventKind::Modify, ModifyKind::Name, {"/d/from", "/d/to"}});
    forward(WatchEvent{EventKind::Other, ModifyKind::Any, {"/d/other"}});
    forward(WatchEvent{EventKind::Modify, ModifyKind::Any, {"/d/any"}});

    std::vector<fs::path> got;
    while (auto p = rx.try_recv()) got.push_back(*p);
    EXPECT_EQ(got, (std::vector<fs::path>{"/d/created", "/d/data", "/d/meta", "/d/from", "/d/to", "/d/any"}));

    { auto gone = std::move(rx); }
    // With the receiver gone, forwarding must neither throw nor fail.
    forward(WatchEvent{EventKind::Create, ModifyKind::Any, {"/d/late"}});  // ignored, no throw
}

TEST(ChangeForwarder, RealSavesReachTheChannel) {
    qv_test::TempDir dir;
    auto [tx, rx] = unbounded_channel<fs::path>();
    std::string error;
    auto watcher = FileWatcher::create(make_change_forwarder(tx), error);
    ASSERT_TRUE(watcher) << error;
    ASSERT_EQ(watcher->watch(dir.path()), std::nullopt);

    // Polls every 2 ms until kEventLimit, discarding any path other than `want`.
    auto wait_for = [&](const fs::path& want) {
        auto until = std::chrono::steady_clock::now() + rhi_test::kEventLimit;
        while (std::chrono::steady_clock::now() < until) {
            while (auto p = rx.try_recv())
                if (*p == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    qv_test::write_bytes(dir / "in-place.png", "a");
    EXPECT_TRUE(wait_for(dir / "in-place.png"));
    // A save made by rename must still deliver the final path.
    qv_test::write_by_rename(dir / "renamed.png", "b");
    EXPECT_TRUE(wait_for(dir / "renamed.png"));
}
