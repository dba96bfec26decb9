// The real client on Wayland, in a weston nested in Xvfb: what it writes to
// standard error is its own log and nothing else, libraries' complaints
// included.
#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "e2e_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// A weston compositor with its own runtime directory: nested in a window of
// the X display, or headless (no output window and no input devices, so no
// seat); not running when weston cannot start.
class NestedWeston {
public:
    enum class Backend { X11, Headless };

    NestedWeston(const Xvfb& x, const fs::path& runtime_dir, Backend backend = Backend::X11)
        : runtime_dir_(runtime_dir) {
        fs::create_directories(runtime_dir_);
        fs::permissions(runtime_dir_, fs::perms::owner_all);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
                kv.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(kv);
        }
        env.push_back("DISPLAY=" + x.display());
        env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_.string());
        std::vector<std::string> argv = {"weston",
                                         backend == Backend::X11 ? "--backend=x11-backend.so"
                                                                 : "--backend=headless-backend.so",
                                         "--use-pixman",
                                         std::string("--socket=") + kSocket,
                                         "--width=1100",
                                         "--height=700",
                                         "--idle-time=0"};
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "weston", &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (const Patience wait; pid_ > 0 && !wait.over() && !running_;) {
            if (fs::exists(runtime_dir_ / kSocket)) running_ = true;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::sleep_for(25ms);
        }
    }
    ~NestedWeston() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    NestedWeston(const NestedWeston&) = delete;
    NestedWeston& operator=(const NestedWeston&) = delete;

    bool running() const { return running_; }
    static constexpr const char* kSocket = "qv-wayland-0";

private:
    fs::path runtime_dir_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// Ends the client by itself after 30 frames.
const char* QUIT_SOON = R"((module
  (import "env" "host_quit" (func $quit))
  (memory (export "memory") 1)
  (global $frames (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $frames (i32.add (global.get $frames) (i32.const 1)))
    (if (i32.ge_u (global.get $frames) (i32.const 30)) (then (call $quit)))))
)";

// Lines that are not of the client's log, whose lines look like
// "[12:00:01.234 debug engine_platform] text". The sanitizers' runtime,
// in the builds that have it, writes its own notes ("==1234==...").
std::vector<std::string> foreign_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("==", 0) == 0) continue;
        const auto close = line.find("] ");
        if (line.empty() || line[0] != '[' || close == std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace

TEST_F(ClientTest, OnWaylandLibraryComplaintsGoToTheLogAtDebugLevel) {
    NestedWeston weston(xvfb, dir.path / "runtime");
    if (!weston.running()) GTEST_SKIP() << "weston could not start nested in Xvfb";
    write_root(run.root, {{"quit", QUIT_SOON}});
    // An empty plugin folder: libdecor finds no decoration plugin and says
    // so; SDL is asked to use libdecor whatever the compositor offers.
    fs::create_directories(dir.path / "no-decorations");
    start_client(run, xvfb,
                 {{"WAYLAND_DISPLAY", NestedWeston::kSocket},
                  {"XDG_RUNTIME_DIR", (dir.path / "runtime").string()},
                  {"SDL_VIDEODRIVER", "wayland"},
                  {"SDL_VIDEO_WAYLAND_PREFER_LIBDECOR", "1"},
                  {"LIBDECOR_PLUGIN_DIR", (dir.path / "no-decorations").string()},
                  {"SDL_AUDIODRIVER", "dummy"},
                  {"QV_LOG", "debug"}});
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
    const std::string log = run.log();
    EXPECT_NE(log.find("debug engine_platform] stderr: No plugins found, falling back on no decorations"),
              std::string::npos)
        << log;
    const auto foreign = foreign_lines(log);
    EXPECT_TRUE(foreign.empty()) << foreign.front() << "\n" << log;
}

// A compositor without a seat, which SDL's Wayland driver does not survive
// starting on: the client ends with its fatal line and status 1, or, where
// it can (X11 named after Wayland), draws its frames and quits by itself.
// Never a crash.
TEST_F(ClientTest, OnAHeadlessCompositorTheClientEndsWithItsFatalLineOrDraws) {
    NestedWeston weston(xvfb, dir.path / "runtime", NestedWeston::Backend::Headless);
    if (!weston.running()) GTEST_SKIP() << "weston could not start headless";
    write_root(run.root, {{"quit", QUIT_SOON}});
    struct Case {
        const char* drivers;  // SDL_VIDEODRIVER, or "" for SDL's own choice
        const char* display;  // DISPLAY, or "" for none
    };
    const Case cases[] = {{"wayland", ""}, {"", ""}, {"wayland,x11", "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("SDL_VIDEODRIVER=") + c.drivers + ", DISPLAY " + (*c.display ? "set" : "unset"));
        run.kill_now();
        std::error_code ec;
        fs::remove(run.root / "client.log", ec);  // each run's log alone
        start_client(run, xvfb,
                     {{"WAYLAND_DISPLAY", NestedWeston::kSocket},
                      {"XDG_RUNTIME_DIR", (dir.path / "runtime").string()},
                      {"SDL_VIDEODRIVER", c.drivers},
                      {"DISPLAY", *c.display ? xvfb.display() : ""},
                      {"SDL_AUDIODRIVER", "dummy"},
                      {"QV_LOG", "info"}});
        const auto status = run.wait_exit(std::chrono::minutes(3));
        const std::string log = run.log();
        ASSERT_TRUE(status.has_value()) << "still running\n" << log;
        if (*status == 0) {
            EXPECT_NE(log.find("backend de GPU: "), std::string::npos) << log;
            EXPECT_NE(c.display, std::string("")) << "drew without a display to draw on\n" << log;
        } else {
            EXPECT_EQ(*status, 1) << log;
            const bool fatal_line =
                log.ends_with("error engine_platform] no se pudo crear el event loop\n") ||
                log.find("error engine_platform] no se pudo crear la ventana") != std::string::npos;
            EXPECT_TRUE(fatal_line) << log;
        }
        const auto foreign = foreign_lines(log);
        EXPECT_TRUE(foreign.empty()) << foreign.front() << "\n" << log;
    }
}
