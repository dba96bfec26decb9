// Compile time of the renderer-sized shaders (start-up compiles seven).

#include <benchmark/benchmark.h>

#include <string>

#include "engine_rhi/wgsl/compiler.hpp"
#include "renderer_shaders.hpp"

namespace {

void compile_one(benchmark::State& state, const std::string& src) {
    for (auto _ : state) {
        auto r = engine_rhi::wgsl::compile_to_spirv(src);
        if (!r.module) state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(r.module->words.data());
    }
}

const std::string& shader(int i) {
    static const std::string all[] = {wgsl_test::kSpriteShader,    wgsl_test::kShadowShader,
                                      wgsl_test::kMeshShader,      wgsl_test::kBillboardShader,
                                      wgsl_test::kFireShader,      wgsl_test::kBinocularShader,
                                      wgsl_test::kOverlayShader};
    return all[i];
}

void BM_Sprite(benchmark::State& s) { compile_one(s, shader(0)); }
void BM_Shadow(benchmark::State& s) { compile_one(s, shader(1)); }
void BM_Mesh(benchmark::State& s) { compile_one(s, shader(2)); }
void BM_Billboard(benchmark::State& s) { compile_one(s, shader(3)); }
void BM_Fire(benchmark::State& s) { compile_one(s, shader(4)); }
void BM_Binocular(benchmark::State& s) { compile_one(s, shader(5)); }
void BM_Overlay(benchmark::State& s) { compile_one(s, shader(6)); }

void BM_AllSevenAtStartup(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 7; ++i) {
            auto r = engine_rhi::wgsl::compile_to_spirv(shader(i));
            benchmark::DoNotOptimize(r.module->words.data());
        }
    }
}

BENCHMARK(BM_Sprite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Shadow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mesh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Billboard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Binocular)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overlay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllSevenAtStartup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
