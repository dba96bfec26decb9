// End-to-end runs of the real client: a window under Xvfb, the Vulkan
// driver, real plugin modules, real settings and save files.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "engine_platform/files.hpp"
#include "engine_plugins_testing/hostile_modules.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"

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

// Logs "frame N" on each update (N = 1..9, one update per frame), asks for
// English on its third update and quits on update `quit_on`.
std::string language_plugin(int quit_on) {
    return R"((module
  (import "env" "host_set_locale" (func $set (param i32 i32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_quit" (func $quit))
  (memory (export "memory") 1)
  (data (i32.const 0) "enframe 0")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (i32.store8 (i32.const 8) (i32.add (i32.const 48) (global.get $n)))
    (call $log (i32.const 2) (i32.const 7))
    (if (i32.eq (global.get $n) (i32.const 3)) (then (call $set (i32.const 0) (i32.const 2))))
    (if (i32.eq (global.get $n) (i32.const )" +
           std::to_string(quit_on) + R"()) (then (call $quit)))))
)";
}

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

// Logs "tick" on every update and traps on its third, after the third tick.
const char* TRAPS = R"((module
  (import "env" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "tick")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (call $log (i32.const 0) (i32.const 4))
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

using ClientE2E = ClientTest;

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
    EXPECT_TRUE(run.wait_for("[plugin] key 00")) << run.log();
    EXPECT_TRUE(run.wait_for("[plugin] key 14")) << "Escape is 14 for plugins\n" << run.log();
    EXPECT_TRUE(run.wait_for("[plugin] key 13")) << "Shift is 13 for plugins\n" << run.log();
    // The keypad's Enter is no game key. C (19) follows it; the plugin logs
    // a frame's keys in rising order, so a 12 from the keypad would be in the
    // log by the time the 19 is.
    ASSERT_TRUE(xdotool(xvfb, "key KP_Enter"));
    ASSERT_TRUE(xdotool(xvfb, "key c"));
    ASSERT_TRUE(run.wait_for("[plugin] key 19")) << run.log();
    EXPECT_EQ(run.log().find("[plugin] key 12"), std::string::npos) << "keypad Enter reached the plugin\n" << run.log();
    ASSERT_TRUE(xdotool(xvfb, "key Return"));
    EXPECT_TRUE(run.wait_for("[plugin] key 12")) << "Return is Enter\n" << run.log();
    // closing the window ends the run normally
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

TEST_F(ClientE2E, PresentsFramesClearedToThePluginsColour) {
    write_root(run.root, {{"red", RED}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("plugin cargado: red")) << run.log();
    std::optional<std::array<int, 3>> px;
    for (const Patience wait; !wait.over();) {
        px = window_pixel(xvfb, "Quorvane", 500, 320);
        if (px && (*px)[0] == 255) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(px.has_value());
    EXPECT_EQ(*px, (std::array<int, 3>{255, 0, 0})) << run.log();
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    // TearDown then checks the whole run, start-up to exit, for GPU-layer
    // warnings and errors.
}

// The language asked for in frame 3 takes effect after that frame's update and
// is saved during the update of frame 4. A quit request ends the run at the
// end of its frame, and nothing is saved at exit; quitting in frame 3 or 4
// therefore pins the frame of the write.
TEST_F(ClientE2E, LanguageRequestRewritesSettingsOneFrameLater) {
    struct Case {
        int quit_on;
        bool saved;
    };
    const Case cases[] = {{3, false}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quit in frame " + std::to_string(c.quit_on));
        ClientRun r;
        r.root = dir.path / ("root" + std::to_string(c.quit_on));
        r.config_home = dir.path / ("config" + std::to_string(c.quit_on));
        fs::create_directories(r.config_home);
        write_root(r.root, {{"lang", language_plugin(c.quit_on)}});
        start_client(r, xvfb, {{"QV_LOCALE", "es"}});
        EXPECT_EQ(r.wait_exit(), 0) << r.log();
        const std::string log = r.log();
        EXPECT_NE(log.find("[plugin] frame " + std::to_string(c.quit_on)), std::string::npos) << log;
        EXPECT_EQ(log.find("[plugin] frame " + std::to_string(c.quit_on + 1)), std::string::npos) << log;
        const fs::path settings = r.config_home / "quorvane" / "settings.json";
        if (c.saved) {
            EXPECT_EQ(engine_platform::read_file(settings),
                      R"({"locale":"en","music_volume":0.6000000238418579,"sfx_volume":0.800000011920929})");
        } else {
            EXPECT_FALSE(fs::exists(settings)) << engine_platform::read_file(settings).value_or("");
        }
        expect_no_gpu_layer_problems(r);
    }
}

TEST_F(ClientE2E, SaveSurvivesQuitAndIsRestoredNextRun) {
    write_root(run.root, {{"saver", SAVE_AND_QUIT}});
    start_client(run, xvfb);
    EXPECT_TRUE(run.wait_for("[plugin] stored:none")) << run.log();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    EXPECT_EQ(engine_platform::read_file(run.config_home / "quorvane" / "save" / "saver.json"), R"({"k":"v"})");
    expect_no_gpu_layer_problems(run);  // its log makes way for the second run's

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
    const std::string error_line = "plugin 'traps' crasheó/excedió fuel; desactivado: ";
    ASSERT_TRUE(run.wait_for(error_line)) << run.log();
    const std::size_t at_error = run.log().find(error_line);
    // The other plugin goes on: three more "alive" lines are thirty frames.
    bool more = false;
    for (const Patience wait; !wait.over() && !more;) {
        more = count_of(run.log(), "[plugin] alive", at_error) >= 3;
        if (!more) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(more) << run.log();
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    const std::string log = run.log();
    // The trapping plugin ran three updates and none after its error line.
    EXPECT_EQ(count_of(log, "[plugin] tick"), 3u) << log;
    EXPECT_EQ(log.find("[plugin] tick", at_error), std::string::npos) << log;
    const std::size_t line_end = log.find('\n', at_error);
    EXPECT_NE(log.substr(at_error, line_end - at_error).find("unreachable"), std::string::npos) << log;
}

namespace {

// Far beyond anything awaited here on any machine.
constexpr auto kPatience = std::chrono::minutes(5);

// A moment of a run with the deep br_table module (minutes of LLVM's for
// its deep function), and how the client is asked to close then.
struct ExitMoment {
    const char* name;
    qv_test::Hotter hotter;
    const char* engine;   // QV_WASM_ENGINE, or none
    const char* reached;  // the log line from which on the moment lasts
    enum How { Window, Interrupt, Terminate } how;
    bool saves;  // the plugins' updates ran: the save is written on the way out
};

void PrintTo(const ExitMoment& m, std::ostream* os) { *os << m.name; }

class ClientExit : public ClientTest, public ::testing::WithParamInterface<ExitMoment> {};

}  // namespace

// The close request ends the client whatever its compile process is doing,
// the saves written first: the compile is abandoned, never awaited (an
// awaited one would have ended in optimised code or in its failure line).
TEST_P(ClientExit, ClosesAtOnceWhateverTheCompileProcessIsDoing) {
    const ExitMoment& m = GetParam();
    const auto deep = qv_test::deep_tables(9990, 10, 9990, false, m.hotter);
    write_root(run.root, {{"saver", SAVES_AT_ONCE}, {"big", std::string(deep.begin(), deep.end())}});
    std::map<std::string, std::string> env{{"QV_LOG", "info,engine_plugins=debug"}};
    if (m.engine) env["QV_WASM_ENGINE"] = m.engine;
    start_client(run, xvfb, env);
    ASSERT_TRUE(run.wait_for(m.reached, kPatience)) << run.log();
    // The compile process is at work on the deep function (or reading it):
    // nothing else it is given takes a second of its time.
    pid_t child = -1;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while ((child = compile_process_of(run.pid)) <= 0 || cpu_seconds(child).value_or(0) < 1.0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << run.log();
        std::this_thread::sleep_for(20ms);
    }
    switch (m.how) {
        case ExitMoment::Window: ASSERT_TRUE(close_window(xvfb, "Quorvane")); break;
        case ExitMoment::Interrupt: ::kill(run.pid, SIGINT); break;
        case ExitMoment::Terminate: ::kill(run.pid, SIGTERM); break;
    }
    EXPECT_EQ(run.wait_exit(kPatience), 0) << run.log();
    const std::string log = run.log();
    EXPECT_EQ(log.find("plugin 'big': sin código optimizado"), std::string::npos) << log;
    if (m.hotter != qv_test::Hotter::Update) {
        EXPECT_EQ(log.find("plugin 'big': corre compilado (optimizado)"), std::string::npos) << log;
    }
    const auto saved = engine_platform::read_file(run.config_home / "quorvane" / "save" / "saver.json");
    if (m.saves) {
        EXPECT_EQ(saved, R"({"k":"v"})");
    } else {
        EXPECT_EQ(log.find("plugin cargado: big"), std::string::npos) << log;
    }
    // The compile process went with the client.
    const auto gone_by = std::chrono::steady_clock::now() + kPatience;
    while (cpu_seconds(child) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(cpu_seconds(child)) << "the compile process outlived the client";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ClientExit,
    ::testing::Values(
        // Every plugin is loaded with its optimised code: the deep one's
        // load lasts as long as its compile.
        ExitMoment{"during_load", qv_test::Hotter::Neither, "optimised", "plugin cargado: saver", ExitMoment::Interrupt,
                   false},
        // The deep function is the hottest: nothing has moved yet.
        ExitMoment{"mid_compile", qv_test::Hotter::Deep, nullptr, "plugin 'big': corre compilado (código base)",
                   ExitMoment::Window, true},
        // `update` ran hotter, and runs optimised; the deep function is being made.
        ExitMoment{"after_the_move", qv_test::Hotter::Update, nullptr, "plugin 'big': corre compilado (optimizado)",
                   ExitMoment::Terminate, true}),
    [](const auto& info) { return std::string(info.param.name); });
