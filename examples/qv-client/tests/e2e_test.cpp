// End-to-end runs of the real client: a window under Xvfb, the Vulkan
// driver, real plugin modules, real settings and save files.
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "engine_platform/files.hpp"

namespace fs = std::filesystem;
using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Logs "key NN" for every game key pressed in the frame.
const char* KEY_LOGGER = R"((module
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_key_pressed" (func $pressed (param i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "key 00")
  (func (export "update") (local $k i32)
    (loop $keys
      (if (call $pressed (local.get $k))
        (then
          (i32.store8 (i32.const 4) (i32.add (i32.const 48) (i32.div_u (local.get $k) (i32.const 10))))
          (i32.store8 (i32.const 5) (i32.add (i32.const 48) (i32.rem_u (local.get $k) (i32.const 10))))
          (call $log (i32.const 0) (i32.const 6))))
      (local.set $k (i32.add (local.get $k) (i32.const 1)))
      (br_if $keys (i32.lt_u (local.get $k) (i32.const 20))))))
)";

// Asks for English on its third update, and logs its frame count from then on.
const char* LANGUAGE = R"((module
  (import "env" "host_set_locale" (func $set (param i32 i32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "enasked")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const 3))
      (then (call $set (i32.const 0) (i32.const 2)) (call $log (i32.const 2) (i32.const 5))))))
)";

// Logs what its store holds on the first update, saves k=v on the third and
// quits on the fifth.
const char* SAVE_AND_QUIT = R"((module
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
  (import "env" "host_load" (func $load (param i32 i32 i32 i32) (result i32)))
  (import "env" "host_quit" (func $quit))
  (memory (export "memory") 1)
  (data (i32.const 0) "kvstored:none")
  (global $n (mut i32) (i32.const 0))
  (func (export "update") (local $len i32)
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const 1))
      (then
        (local.set $len (call $load (i32.const 0) (i32.const 1) (i32.const 9) (i32.const 4)))
        (if (i32.ge_s (local.get $len) (i32.const 0))
          (then (call $log (i32.const 2) (i32.add (i32.const 7) (local.get $len))))
          (else (call $log (i32.const 2) (i32.const 11))))))
    (if (i32.eq (global.get $n) (i32.const 3))
      (then (call $save (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1))))
    (if (i32.eq (global.get $n) (i32.const 5)) (then (call $quit)))))
)";

// Traps on its third update.
const char* TRAPS = R"((module
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const 3)) (then unreachable))))
)";

// Logs "alive" every 10th update.
const char* ALIVE = R"((module
  (import "env" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "alive")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eqz (i32.rem_u (global.get $n) (i32.const 10))) (then (call $log (i32.const 0) (i32.const 5))))))
)";

// Clears the frame to pure red from its first update on.
const char* RED = R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (func (export "update") (call $clear (f32.const 1) (f32.const 0) (f32.const 0))))
)";

class ClientE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb.ok()) GTEST_SKIP() << "Xvfb could not start";
        run.root = dir.path / "root";
        run.config_home = dir.path / "config";
        fs::create_directories(run.config_home);
    }
    Xvfb xvfb;
    TempDir dir;
    ClientRun run;
};

}  // namespace

TEST_F(ClientE2E, StartsAndKeysReachThePlugin) {
    write_root(run.root, {{"keys", KEY_LOGGER}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("plugin cargado: keys")) << run.log();
    EXPECT_NE(run.log().find("Quorvane dev"), std::string::npos);
    EXPECT_NE(run.log().find("GPU: "), std::string::npos);
    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowfocus --sync"));
    ASSERT_TRUE(xdotool(xvfb, "key w"));
    ASSERT_TRUE(xdotool(xvfb, "key Escape"));
    ASSERT_TRUE(xdotool(xvfb, "key Shift_L"));
    ASSERT_TRUE(xdotool(xvfb, "key KP_Enter Return"));
    EXPECT_TRUE(run.wait_for("[plugin] key 00")) << run.log();
    EXPECT_TRUE(run.wait_for("[plugin] key 14")) << "Escape is 14 for plugins\n" << run.log();
    EXPECT_TRUE(run.wait_for("[plugin] key 13")) << "Shift is 13 for plugins\n" << run.log();
    EXPECT_TRUE(run.wait_for("[plugin] key 12")) << run.log();
    // closing the window ends the run normally
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

TEST_F(ClientE2E, PresentsFramesClearedToThePluginsColour) {
    write_root(run.root, {{"red", RED}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("plugin cargado: red")) << run.log();
    std::optional<std::array<int, 3>> px;
    for (int i = 0; i < 100; ++i) {
        px = window_pixel(xvfb, "Quorvane", 500, 320);
        if (px && (*px)[0] == 255) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(*px, (std::array<int, 3>{255, 0, 0})) << run.log();
    EXPECT_EQ(run.log().find("engine_rhi]"), run.log().find("engine_rhi] GPU:")) << "no GPU-layer errors\n" << run.log();
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

TEST_F(ClientE2E, LanguageRequestRewritesSettingsOneFrameLater) {
    write_root(run.root, {{"lang", LANGUAGE}});
    start_client(run, xvfb, {{"QV_LOCALE", "es"}});
    ASSERT_TRUE(run.wait_for("[plugin] asked")) << run.log();
    const fs::path settings = run.config_home / "quorvane" / "settings.json";
    for (int i = 0; i < 100 && !fs::exists(settings); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(engine_platform::read_file(settings),
              R"({"locale":"en","music_volume":0.6000000238418579,"sfx_volume":0.800000011920929})");
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

TEST_F(ClientE2E, SaveSurvivesQuitAndIsRestoredNextRun) {
    write_root(run.root, {{"saver", SAVE_AND_QUIT}});
    start_client(run, xvfb);
    EXPECT_TRUE(run.wait_for("[plugin] stored:none")) << run.log();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    EXPECT_EQ(engine_platform::read_file(run.config_home / "quorvane" / "save" / "saver.json"), R"({"k":"v"})");

    ClientRun second;
    second.root = run.root;
    second.config_home = run.config_home;
    fs::remove(run.root / "client.log");
    start_client(second, xvfb);
    EXPECT_TRUE(second.wait_for("[plugin] stored:v")) << second.log();
    EXPECT_EQ(second.wait_exit(), 0) << second.log();
}

TEST_F(ClientE2E, TrappingPluginIsDisabledAndTheRestRuns) {
    write_root(run.root, {{"traps", TRAPS}, {"alive", ALIVE}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("traps")) << run.log();
    ASSERT_TRUE(run.wait_for("[plugin] alive")) << run.log();
    const std::size_t before = run.log().size();
    // it keeps running: more "alive" lines arrive after the trap
    bool more = false;
    for (int i = 0; i < 200 && !more; ++i) {
        more = run.log().find("[plugin] alive", before) != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(more) << run.log();
    EXPECT_NE(run.log().find("unreachable"), std::string::npos) << run.log();
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}
