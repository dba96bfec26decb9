/*
 * Starts throwaway display servers as child processes for tests. spawn forks and execs a program
 * with its stdio sent to /dev/null, wait_for_path polls until the server's socket file appears or
 * the child dies, and stop terminates and reaps the child. Xvfb picks a free display number near
 * one derived from the process id, and NestedWeston runs Weston against a given X display inside a
 * fresh temporary runtime directory. Each constructor leaves running() false when the server never
 * made its socket, and each destructor stops the child.
 */
#include "engine_rhi/testing/display_server.hpp"
#include "engine_rhi/testing/wait.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rhi_test {

namespace {

// Returns the child's pid to the parent, or -1 when fork fails, which stop and alive both treat as
// no process.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: quiet, own process group so nothing else is signalled.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // _exit rather than exit keeps a child whose exec failed from running the forked copy's atexit
    // handlers.
    execvp(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Allows about 2 seconds (100 polls of 20 ms) for a clean exit before SIGKILL, and the
    // blocking waitpid then reaps the child.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// waitpid with WNOHANG answers 0 while the child runs, and reaps it once it has exited.
bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Until the server has made its socket, or has died.
bool wait_for_path(const std::filesystem::path& p, pid_t pid) {
    bool died = false;
    bool there = wait_until(
        [&] {
            died = !alive(pid);
            return died || std::filesystem::exists(p);
        },
        std::chrono::milliseconds(20));
    // Checks again after the wait, since a true answer may mean the server died rather than that
    // the path appeared.
    return there && !died && std::filesystem::exists(p);
}

}  // namespace

Xvfb::Xvfb() {
    // E.g. pid 12345 gives 12345 % 700 = 445, so displays :645 to :694 are tried, and the base
    // always lies between 200 and 899.
    int base = 200 + static_cast<int>(getpid() % 700);
    for (int n = base; n < base + 50; ++n) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
            std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
            continue;
        display_ = ":" + std::to_string(n);
        pid_ = spawn({"Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, {});
        if (wait_for_path("/tmp/.X11-unix/X" + std::to_string(n), pid_)) {
            ready_ = true;
            return;
        }
        // If all 50 numbers fail, pid_ is left at -1 and running() is false.
        stop(pid_);
        pid_ = -1;
    }
}

Xvfb::~Xvfb() { stop(pid_); }

NestedWeston::NestedWeston(const std::string& x_display) {
    char tmpl[] = "/tmp/qv-weston-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure pid_ stays -1 and runtime_dir_ stays empty,
    // so the destructor removes nothing.
    if (!mkdtemp(tmpl)) return;
    runtime_dir_ = tmpl;
    socket_ = "wl-x11-" + std::to_string(getpid());
    pid_ = spawn({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=" + socket_, "--width=640",
                  "--height=480", "--idle-time=0"},
                 {{"DISPLAY", x_display}, {"XDG_RUNTIME_DIR", runtime_dir_}});
    // Weston listens once its back end is up; clients that connect then are served.
    ready_ = wait_for_path(std::filesystem::path(runtime_dir_) / socket_, pid_);
}

NestedWeston::~NestedWeston() {
    // The child is stopped before its runtime directory is deleted, and the error_code overload
    // keeps the destructor from throwing.
    stop(pid_);
    if (!runtime_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir_, ec);
    }
}

}  // namespace rhi_test
