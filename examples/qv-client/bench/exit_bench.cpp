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
        qv_test::write_root(run.root, {{"saver", qv_test::SAVES_AT_ONCE}, {"big", std::string(deep.begin(), deep.end())}});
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
    while ((child = qv_test::compile_process_of(run.pid)) <= 0 || qv_test::cpu_seconds(child).value_or(0) < busy) {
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
