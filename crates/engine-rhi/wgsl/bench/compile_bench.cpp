// Compile time of the compiler's test shaders. The renderer's six shaders
// have their own benchmark beside the renderer.

#include <benchmark/benchmark.h>

#include <string>

#include "engine_rhi/wgsl/compiler.hpp"
#include "feature_shaders.hpp"

namespace {

// Each iteration compiles the whole source; a failure marks the benchmark as errored and stops it,
// so no timing is reported for a shader that does not compile.
void compile_one(benchmark::State& state, const char* src) {
    for (auto _ : state) {
        auto r = engine_rhi::wgsl::compile_to_spirv(src);
        if (!r.module) {
            state.SkipWithError("compile failed");
            return;
        }
        // Keeps the result in use, so the compile cannot be optimised away.
        benchmark::DoNotOptimize(r.module->words.data());
    }
}

}  // namespace

// Each line registers one shader under its own name, with times reported in microseconds.
BENCHMARK_CAPTURE(compile_one, pixel_triangles, wgsl_test::kPixelTriangles)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_one, feature_tour, wgsl_test::kFeatureTour)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_one, control_flow, wgsl_test::kControlFlow)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_one, operators, wgsl_test::kOperators)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(compile_one, handle_params, wgsl_test::kHandleParams)->Unit(benchmark::kMicrosecond);

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
