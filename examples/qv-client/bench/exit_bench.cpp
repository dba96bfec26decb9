// Time from the close request to the end of the real client, at moments of
// a run when its compile process is at work, on an idle machine and with
// busy loops on every core the benchmark may use (run it pinned, e.g.
// `taskset -c 4,5`: the loops inherit its cores). Also the peak memory of
// the client (over its whole run) and of its compile process (up to the
// close request). Needs Xvfb, like the client's end-to-end tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/e2e_support.hpp"
#include "engine_plugins_testing/hostile_modules.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Saves k=v on its first update.
const char* SAVES_AT_ONCE = R"((module
  (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "kv")
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const 1))
      (then (call $save (i32.const 0) (i32.const 1) (i32.const 1) (i32.const 1))))))
)";

// Busy loops on the cores this process may run on, for as long as it lives.
class BusyLoops {
public:
    explicit BusyLoops(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                execlp("sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
                _exit(127);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> pids_;
};

// A process's /proc/<pid>/stat; empty once it is gone (a read of a
// process that ends meanwhile fails).
std::string stat_of(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

pid_t compile_process_of(pid_t client) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = stat_of(std::stoi(name));
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == client && stat.substr(open + 1, close - open - 1) == "qv-wasm-compile") return std::stoi(name);
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    const std::string stat = stat_of(pid);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmHWM of a process, in MiB.
double peak_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

enum Moment { kDuringLoad, kMidCompile, kAfterTheMove, kDemoAtStart };

struct Run {
    double exit_seconds = 0;
    double client_peak_mib = 0;
    double child_peak_mib = 0;
};

// One run of the client, closed at the moment.
Run close_at(const qv_test::Xvfb& xvfb, Moment moment) {
    qv_test::TempDir dir;
    qv_test::ClientRun run;
    run.root = dir.path / "root";
    run.config_home = dir.path / "config";
    run.log_path = dir.path / "client.log";
    fs::create_directories(run.root);
    fs::create_directories(run.config_home);
    std::map<std::string, std::string> env{{"QV_LOG", "info,engine_plugins=debug"}};
    std::string reached;
    if (moment == kDemoAtStart) {
        // An empty root: the demo beside the executable.
        reached = "plugin cargado: demo-hud";
    } else {
        const auto hotter = moment == kMidCompile     ? qv_test::Hotter::Deep
                            : moment == kAfterTheMove ? qv_test::Hotter::Update
                                                      : qv_test::Hotter::Neither;
        const auto deep = qv_test::deep_tables(9990, 10, 9990, false, hotter);
        qv_test::write_root(run.root, {{"saver", SAVES_AT_ONCE}, {"big", std::string(deep.begin(), deep.end())}});
        if (moment == kDuringLoad) env["QV_WASM_ENGINE"] = "optimised";
        reached = moment == kDuringLoad   ? "plugin cargado: saver"
                  : moment == kMidCompile ? "plugin 'big': corre compilado (código base)"
                                          : "plugin 'big': corre compilado (optimizado)";
    }
    qv_test::start_client(run, xvfb, env);
    if (run.pid <= 0) throw std::runtime_error("the client did not start");
    if (!run.wait_for(reached, 5min)) throw std::runtime_error("never reached: " + reached + "\n" + run.log());
    pid_t child = -1;
    const auto until = Clock::now() + 5min;
    // The compile process at work on the deep function (the demo's: started).
    const double busy = moment == kDemoAtStart ? 0.0 : 1.0;
    while ((child = compile_process_of(run.pid)) <= 0 || cpu_seconds(child) < busy) {
        if (Clock::now() > until) throw std::runtime_error("no compile at work\n" + run.log());
        std::this_thread::sleep_for(5ms);
    }
    Run r;
    r.child_peak_mib = peak_mib(child);
    auto t0 = Clock::now();
    if (moment == kDuringLoad) {
        kill(run.pid, SIGINT);
    } else {
        // The window may be on its way to the screen still.
        while (!qv_test::close_window(xvfb, "Quorvane")) {
            if (Clock::now() > until) throw std::runtime_error("no window to close");
            std::this_thread::sleep_for(5ms);
            t0 = Clock::now();
        }
    }
    int status = 0;
    rusage usage{};
    if (wait4(run.pid, &status, 0, &usage) != run.pid) throw std::runtime_error("wait4 failed");
    r.exit_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.pid = -1;
    r.client_peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the client failed\n" + run.log());
    return r;
}

void BM_ExitTime(benchmark::State& st, Moment moment) {
    static qv_test::Xvfb xvfb;
    if (!xvfb.ok()) {
        st.SkipWithError("Xvfb could not start");
        return;
    }
    BusyLoops loops(static_cast<int>(st.range(0)));
    double worst = 0, client = 0, child = 0;
    for (auto _ : st) {
        Run r;
        try {
            r = close_at(xvfb, moment);
        } catch (const std::exception& e) {
            // Not thrown on: the busy loops and the display end with the benchmark.
            st.SkipWithError(e.what());
            break;
        }
        st.SetIterationTime(r.exit_seconds);
        worst = std::max(worst, r.exit_seconds);
        client = std::max(client, r.client_peak_mib);
        child = std::max(child, r.child_peak_mib);
    }
    st.counters["worst_s"] = worst;
    st.counters["client_peak_MiB"] = client;
    st.counters["child_peak_MiB"] = child;
}

// The argument: busy loops beside the client.
#define QV_EXIT_CASE(name, moment)                                                                              \
    BENCHMARK_CAPTURE(BM_ExitTime, name, moment)->Arg(0)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond) \
        ->Iterations(3)
QV_EXIT_CASE(during_load, kDuringLoad);
QV_EXIT_CASE(mid_compile, kMidCompile);
QV_EXIT_CASE(after_the_move, kAfterTheMove);
QV_EXIT_CASE(demo_at_start, kDemoAtStart);

}  // namespace

BENCHMARK_MAIN();
