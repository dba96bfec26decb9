/*
 * Starts and watches the client for end-to-end tests. Xvfb claims a free display number and waits
 * for its socket. start_client builds the child's environment from this process's own environment
 * plus overrides, then spawns the client in its root with stdout and stderr appended to
 * client.log; ClientRun polls that log and reaps the child. The X helpers open a fresh connection
 * per call, find a top-level window by name, then read pixels or size or send a close request.
 * SetUp fills run's paths before a test writes a root and starts the client, and TearDown checks
 * the log only when start_client has set log_path.
 */
#include "e2e_support.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// This process's own environment, the base that environment_with copies for every child.
extern char** environ;

namespace qv_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Copies the inherited environment, dropping any entry whose key is in `set`, then appends `set`'s
// entries, so {"DISPLAY", ":600"} replaces an inherited DISPLAY instead of adding a second one;
// entries without '=' are kept as they are.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && set.count(kv.substr(0, eq))) continue;
        env.push_back(kv);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

// With a log, stdout opens on it and stderr is duplicated onto stdout, so both streams land
// interleaved in one file; without one, both go to /dev/null. Returns -1 when posix_spawnp fails.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::optional<fs::path>& cwd, const std::optional<fs::path>& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd->c_str());
    if (log) {
        // O_APPEND keeps what an existing log already holds, so a second run in the same root adds
        // to it unless the file is removed first.
        posix_spawn_file_actions_addopen(&fa, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // posix_spawnp takes char* arrays; these point into argv and env, which outlive the call.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child ends: its exit code, or -1 when it could not start or was ended by a
// signal.
int run_and_wait(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    pid_t pid = spawn(argv, environment_with(env), std::nullopt, std::nullopt);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process's /proc/<pid>/stat; empty once it is gone (a read of a
// process that ends meanwhile fails).
std::string stat_of(const std::string& pid) {
    // A single read of up to 1024 bytes; O_CLOEXEC keeps the descriptor out of any child spawned
    // meanwhile.
    const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Up to 20 display numbers in 200..799, derived from the pid so parallel test processes start
// apart: pid 1000 tries 200+7000%600 = 600, then 200+7013%600 = 613. Numbers with an existing
// socket or lock file are skipped.
Xvfb::Xvfb() {
    for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
        const int n = 200 + static_cast<int>((::getpid() * 7 + attempt * 13) % 600);
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        display_ = ":" + std::to_string(n);
        pid_t pid = spawn({"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                          environment_with({}), std::nullopt, std::nullopt);
        if (pid < 0) break;
        // Waits for the server's socket; if Xvfb exits first, another server took the number and
        // the next attempt begins.
        for (const Patience wait; !wait.over();) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                pid_ = pid;
                break;
            }
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // lost the race for the number
            std::this_thread::sleep_for(50ms);
        }
        // A server that never made its socket is terminated and reaped; pid_ stays -1, so ok() is
        // false after a spawn failure or 20 failed attempts.
        if (pid_ < 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

// Rereads the whole file on each call; a missing log gives an empty string.
std::string ClientRun::log() const {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 50ms, and checks once more after the deadline so a line written during the last
// sleep still counts.
bool ClientRun::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return log().find(text) != std::string::npos;
}

// Exit code, or 128 plus the signal number as a shell reports it (SIGKILL, 9, gives 137). pid
// becomes -1 once reaped, so later calls and kill_now do nothing; on timeout pid stays set and the
// destructor kills the process.
std::optional<int> ClientRun::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// SIGKILL then a blocking reap, so no zombie is left behind.
void ClientRun::kill_now() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// A test that fails early still leaves no client running.
ClientRun::~ClientRun() { kill_now(); }

TempDir::TempDir() {
    char tmpl[] = "/tmp/qv-e2e-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
    path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path, ec);
}

// The manifest is built by concatenation with ids and file names inserted unescaped; plugins a and
// b give {"features":[{"id":"a","wasm":"a.wat"},{"id":"b","wasm":"b.wat"}]}.
void write_root(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& plugins,
                const std::string& locales_json) {
    fs::create_directories(root / "assets");
    fs::create_directories(root / "plugins");
    std::string manifest = R"({"features":[)";
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const std::string file = plugins[i].first + ".wat";
        std::ofstream(root / "plugins" / file) << plugins[i].second;
        if (i) manifest += ",";
        manifest += R"({"id":")" + plugins[i].first + R"(","wasm":")" + file + R"("})";
    }
    manifest += "]}";
    std::ofstream(root / "plugins" / "manifest.json") << manifest;
    std::ofstream(root / "plugins" / "locales.json") << locales_json;
}

// The client runs with its root as working directory and logs to root/client.log; pid is -1 when
// the spawn fails.
void start_client(ClientRun& run, const Xvfb& x, const std::map<std::string, std::string>& extra_env) {
    run.log_path = run.root / "client.log";
    std::map<std::string, std::string> env = {
        {"DISPLAY", x.display()},
        {"XDG_CONFIG_HOME", run.config_home.string()},
        {"QV_LOG", "info"},
        {"QV_LOG_STYLE", "never"},
        {"SDL_AUDIODRIVER", "disk"},
        {"SDL_DISKAUDIOFILE", "/dev/null"},
        {"SDL_VIDEODRIVER", "x11"},
        {"WAYLAND_DISPLAY", ""},
    };
    // Under the sanitizers the client's own exit is not leak-checked: the
    // Vulkan loader unloads the driver before LeakSanitizer looks, so what the
    // driver keeps (for the overlay's draws, among others) can no longer be
    // matched against the suppressions. The unit tests check our leaks on a
    // device that stays loaded.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    // extra_env is applied last, so it can override any default above, such as QV_LOG.
    for (const auto& [k, v] : extra_env) env[k] = v;
    run.pid = spawn({QV_CLIENT_PATH}, environment_with(env), run.root, run.log_path);
}

bool xdotool(const Xvfb& x, const std::string& args) {
    std::vector<std::string> argv = {"xdotool"};
    std::istringstream in(args);
    // Splits on whitespace, so no single xdotool argument can contain a space.
    for (std::string w; in >> w;) argv.push_back(w);
    return run_and_wait(argv, {{"DISPLAY", x.display()}}) == 0;
}

namespace {
// The top-level window with the given name, or 0.
Window find_window(Display* d, const std::string& title) {
    // Only direct children of the root window are checked, and the first whose WM_NAME equals the
    // title is returned.
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    return found;
}
}  // namespace

std::vector<std::array<int, 3>> window_pixels(const Xvfb& x, const std::string& title, int x0, int y0, int w,
                                              int h) {
    std::vector<std::array<int, 3>> out;
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return out;
    if (Window win = find_window(d, title)) {
        // XGetImage returns null when the rectangle is not inside the window, and the result is
        // then empty.
        if (XImage* img = XGetImage(d, win, x0, y0, unsigned(w), unsigned(h), AllPlanes, ZPixmap)) {
            out.reserve(std::size_t(w) * std::size_t(h));
            for (int yy = 0; yy < h; ++yy)
                for (int xx = 0; xx < w; ++xx) {
                    const unsigned long p = XGetPixel(img, xx, yy);
                    // Takes red, green and blue from bits 16-23, 8-15 and 0-7, matching the 24-bit
                    // screen Xvfb is started with: 0xff0000 gives {255, 0, 0}.
                    out.push_back({static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                                   static_cast<int>(p & 0xff)});
                }
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return out;
}

std::optional<std::array<int, 3>> window_pixel(const Xvfb& x, const std::string& title, int px, int py) {
    // A 1x1 rectangle; empty means the window was not found or the point lies outside it.
    const auto pixels = window_pixels(x, title, px, py, 1, 1);
    if (pixels.empty()) return std::nullopt;
    return pixels.front();
}

std::optional<std::pair<int, int>> window_size(const Xvfb& x, const std::string& title) {
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return std::nullopt;
    std::optional<std::pair<int, int>> out;
    if (Window w = find_window(d, title)) {
        XWindowAttributes a;
        // width and height exclude the border.
        if (XGetWindowAttributes(d, w, &a)) out = std::pair{a.width, a.height};
    }
    XCloseDisplay(d);
    return out;
}

// Sent straight to the window with no event mask, so it reaches the client that owns the window;
// true only when a window was found and XSendEvent succeeded.
bool close_window(const Xvfb& x, const std::string& title) {
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return false;
    bool sent = false;
    if (Window w = find_window(d, title)) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
    }
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

// Parses the bracketed header into time, level and target. "[t warning engine_rhi::vk] x" counts,
// "[t info engine_rhi] x" does not, and neither does target "engine_rhi_x".
std::vector<std::string> gpu_layer_problems(const std::string& log) {
    // Lines look like "[12:00:01.234 warning engine_rhi] text".
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '[') continue;
        const auto close = line.find(']');
        if (close == std::string::npos) continue;
        std::istringstream header(line.substr(1, close - 1));
        std::string time, level, target;
        if (!(header >> time >> level >> target)) continue;
        // rfind at position 0 is a starts-with test.
        const bool rhi = target == "engine_rhi" || target.rfind("engine_rhi::", 0) == 0;
        const bool serious = level == "warning" || level == "error" || level == "critical";
        if (rhi && serious) found.push_back(line);
    }
    return found;
}

void expect_no_gpu_layer_problems(const ClientRun& run) {
    const std::string log = run.log();
    const auto problems = gpu_layer_problems(log);
    EXPECT_TRUE(problems.empty()) << "the GPU layer reported " << problems.size() << " problems, the first:\n"
                                  << (problems.empty() ? "" : problems.front()) << "\n"
                                  << log;
}

std::size_t count_of(const std::string& log, const std::string& text, std::size_t from) {
    std::size_t n = 0;
    // Counts matches that do not overlap: "aa" in "aaaa" is 2.
    for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

void ClientTest::SetUp() {
    // GTEST_SKIP in SetUp skips the test body, and the fields below stay unset.
    if (!xvfb.ok()) GTEST_SKIP() << "Xvfb could not start";
    run.root = dir.path / "root";
    run.config_home = dir.path / "config";
    fs::create_directories(run.config_home);
}

void ClientTest::TearDown() {
    // No log path means no client was started, so there is nothing to check.
    if (run.log_path.empty()) return;
    if (expected_gpu_problems.empty()) {
        expect_no_gpu_layer_problems(run);
        return;
    }
    const std::string log = run.log();
    const auto problems = gpu_layer_problems(log);
    // Problems must match expected_gpu_problems in count and order, each line containing its
    // expected part.
    ASSERT_EQ(problems.size(), expected_gpu_problems.size()) << log;
    for (std::size_t i = 0; i < problems.size(); ++i)
        EXPECT_NE(problems[i].find(expected_gpu_problems[i]), std::string::npos) << problems[i];
}

// Data layout: key "k" at offset 0, value "v" at 1 (length 1 each), and the logged "saved" at 2
// (length 5); the save and log happen on the first update only.
const char* const SAVES_AT_ONCE = R"((module
  (import "env" "host_log" (func $log (param i32 i32)))
  (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "kvsaved")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const 1))
      (then
        (call $save (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1))
        (call $log (i32.const 2) (i32.const 5))))))
)";

// Scans every numeric /proc entry and returns the first child of `client` whose name matches. The
// name lies between the first '(' and the last ')', so names with spaces or parentheses still
// parse; state and parent pid follow ") ".
pid_t compile_process_of(pid_t client) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = stat_of(name);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // The kernel keeps the first 15 bytes of a program's name.
        if (ppid == client && stat.substr(open + 1, close - open - 1) == std::string("qv-wasm-compiler").substr(0, 15)) {
            return std::stoi(name);
        }
    }
    return -1;
}

// The gone case comes from stat_of returning empty, which has no ')'.
std::optional<double> cpu_seconds(pid_t pid) {
    const std::string stat = stat_of(std::to_string(pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, skip;
    fields >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    // After the name comes field 3, state; this skips fields 4 to 13, so utime and stime (14 and
    // 15) are read next.
    for (int i = 4; i <= 13; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Both are in clock ticks: 250 + 50 at 100 ticks per second is 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace qv_test
