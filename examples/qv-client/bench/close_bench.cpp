// Time from the window's close request to the client's exit, on the real
// client under its own Xvfb: with a large plugin whose optimised code is
// still being compiled (the exit abandons that compile) and with a plugin
// that has nothing left to compile. The end-to-end exit tests check
// what the exit does; this measures how long it takes.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "e2e_support.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"

namespace {

namespace fs = std::filesystem;

// The same module as the test's: a long optimised compile.
std::string long_compile_module() {
    const qv_test::wasm_bin::Bytes bytes = qv_test::wasm_bin::many_functions(950, 2000).encode();
    return std::string(bytes.begin(), bytes.end());
}

// range(0): 1 closes while "big" is being optimised, 0 once the saver
// alone runs.
void BM_CloseToExit(benchmark::State& state) {
    const bool compiling = state.range(0) != 0;
    qv_test::Xvfb xvfb;
    if (!xvfb.ok()) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    const std::string big = long_compile_module();
    for (auto _ : state) {
        qv_test::TempDir dir;
        qv_test::ClientRun run;
        run.root = dir.path / "root";
        run.config_home = dir.path / "config";
        fs::create_directories(run.config_home);
        if (compiling) {
            qv_test::write_root(run.root, {{"saver", qv_test::SAVES_AT_ONCE}, {"big", big}});
        } else {
            qv_test::write_root(run.root, {{"saver", qv_test::SAVES_AT_ONCE}});
        }
        qv_test::start_client(run, xvfb, {{"QV_LOG", "info,engine_plugins=debug"}});
        if (!run.wait_for("[plugin] saved") ||
            (compiling && !run.wait_for("plugin 'big': corre compilado (código base)"))) {
            state.SkipWithError("the client did not start its plugins");
            return;
        }
        if (compiling && run.log().find("plugin 'big': corre compilado (optimizado)") != std::string::npos) {
            state.SkipWithError("the optimised code was ready before the close");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!qv_test::close_window(xvfb, "Quorvane")) {
            state.SkipWithError("no window to close");
            return;
        }
        const auto status = run.wait_exit();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (status != 0) {
            state.SkipWithError("the client did not exit cleanly");
            return;
        }
    }
}
BENCHMARK(BM_CloseToExit)->Arg(1)->Arg(0)->ArgName("compiling")->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
