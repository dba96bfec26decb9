// Cost of turning the renderer's and the overlay's SPIR-V into GLSL ES with
// their binding maps, as the GL back end does at pipeline creation. The WGSL
// compile happens at shader module creation and is measured elsewhere.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_rhi/wgsl/compiler.hpp"
#include "gles/shader_translate.hpp"
#include "gles_shader_cases.hpp"

namespace {

using namespace engine_rhi::gles;

struct Compiled {
    gles_cases::Program program;
    std::vector<std::uint32_t> words;
};

// Every program with its SPIR-V; empty if a shader does not compile.
const std::vector<Compiled>& compiled() {
    static const std::vector<Compiled> all = [] {
        std::vector<Compiled> out;
        for (const auto& p : gles_cases::programs()) {
            auto r = engine_rhi::wgsl::compile_to_spirv(gles_cases::shader_source(p.shader));
            if (!r.module) return std::vector<Compiled>{};
            out.push_back({p, std::move(r.module->words)});
        }
        return out;
    }();
    return all;
}

bool translate(const Compiled& c) {
    std::optional<StageSource> fragment;
    if (c.program.fragment_entry) fragment = StageSource{c.words, *c.program.fragment_entry};
    const TranslateResult r = translate_program({c.words, c.program.vertex_entry}, fragment, c.program.layout);
    benchmark::DoNotOptimize(r.program);
    return r.program.has_value();
}

// All eight programs of the seven shaders, one after the other.
void BM_TranslateAllPrograms(benchmark::State& state) {
    if (compiled().empty()) return state.SkipWithError("a shader did not compile");
    for (auto _ : state)
        for (const Compiled& c : compiled())
            if (!translate(c)) return state.SkipWithError(("translation failed: " + c.program.name).c_str());
}
BENCHMARK(BM_TranslateAllPrograms)->Unit(benchmark::kMillisecond);

void BM_TranslateProgram(benchmark::State& state) {
    if (compiled().empty()) return state.SkipWithError("a shader did not compile");
    const Compiled& c = compiled()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.program.name);
    for (auto _ : state)
        if (!translate(c)) return state.SkipWithError("translation failed");
}
BENCHMARK(BM_TranslateProgram)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
