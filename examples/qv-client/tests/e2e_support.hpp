#pragma once

// Runs the real qv-client under a private Xvfb display, with its own assets
// root and configuration directory, and watches its log.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sys/types.h>

namespace qv_test {

// How long a test waits for what comes on its own (a log line, a picture, an
// exit, a server's socket): far beyond what the slowest, busiest machine
// needs, so that only a fault runs into it.
inline constexpr std::chrono::minutes kEventLimit{3};

// One wait's end, kEventLimit after it is made.
class Patience {
public:
    Patience() : end_(std::chrono::steady_clock::now() + kEventLimit) {}
    bool over() const { return std::chrono::steady_clock::now() >= end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    const std::string& display() const { return display_; }
    bool ok() const { return pid_ > 0; }

private:
    std::string display_;
    pid_t pid_ = -1;
};

struct ClientRun {
    std::filesystem::path root;  // assets root and working directory
    std::filesystem::path config_home;
    std::filesystem::path log_path;
    pid_t pid = -1;

    // Text of the log so far.
    std::string log() const;
    // Waits until the log holds `text` (true) or the time runs out.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = kEventLimit) const;
    // Waits for the process to end; its exit status, or none on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kEventLimit);
    void kill_now();
    ~ClientRun();
};

// A fresh temporary directory removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
};

// Writes an assets root: assets/, plugins/manifest.json listing the given
// (id, file) plugins, plugins/locales.json, and each plugin's text.
void write_root(const std::filesystem::path& root, const std::vector<std::pair<std::string, std::string>>& plugins,
                const std::string& locales_json = R"({"es":{"k":"es"},"en":{"k":"en"}})");

// Starts the client in `root` with the display and configuration directory.
void start_client(ClientRun& run, const Xvfb& x, const std::map<std::string, std::string>& extra_env = {});

// Runs xdotool with the display; true on success.
bool xdotool(const Xvfb& x, const std::string& args);

// The colour of one pixel of the named window's contents, as the X server
// holds them; none when the window is not found.
std::optional<std::array<int, 3>> window_pixel(const Xvfb& x, const std::string& title, int px, int py);

// The colours of a w x h rectangle at (x0, y0) of the named window's
// contents, row-major; empty when the window is not found.
std::vector<std::array<int, 3>> window_pixels(const Xvfb& x, const std::string& title, int x0, int y0, int w,
                                              int h);

// The inner size of the named top-level window, from the X server.
std::optional<std::pair<int, int>> window_size(const Xvfb& x, const std::string& title);

// Sends the window the close request a window manager sends (WM_DELETE_WINDOW).
bool close_window(const Xvfb& x, const std::string& title);

// The lines of a client log that the GPU layer (target "engine_rhi" or one
// below it) logged at warning level or above.
std::vector<std::string> gpu_layer_problems(const std::string& log);

// Fails the test when the run's log holds GPU-layer problems; the message
// gives the first one and the whole log.
void expect_no_gpu_layer_problems(const ClientRun& run);

// How many times `text` occurs in `log` from `from` on.
std::size_t count_of(const std::string& log, const std::string& text, std::size_t from = 0);

// A test that runs the client on its own display, with the assets root
// (root/) and configuration directory (config/, made here) in a fresh
// temporary directory; skipped when Xvfb cannot start. Once the test is
// over, the whole log of a started run must hold no GPU-layer problem (on GL
// every GL error and high-severity debug message is one); a run meant to
// fail names the one it must hold instead. The run goes first when the test
// ends, then the directory, then the display.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The GPU layer's warnings and errors the run must show, in order (each a
    // part of its line); empty: none.
    std::vector<std::string> expected_gpu_problems;

    Xvfb xvfb;
    TempDir dir;
    ClientRun run;
};

// A plugin that saves k=v on its first update and logs "saved".
extern const char* const SAVES_AT_ONCE;

// The compile process a client started, once there is one: the pid of its
// child running qv-wasm-compiler, else -1.
pid_t compile_process_of(pid_t client);

// Processor seconds a process has used; none once it is gone or a zombie.
std::optional<double> cpu_seconds(pid_t pid);

}  // namespace qv_test
