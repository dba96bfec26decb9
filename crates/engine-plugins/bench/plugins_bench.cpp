// Costs of the plugin runtime on the engine plugins run on (compiled code;
// QV_WASM_ENGINE=interp for the interpreter): a guest -> host call that
// queues a draw, the bridge applying 10,000 queued sprites, and the plugin
// engine against native code on the same loop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/frame.hpp"
#include "engine_plugins/host_fns.hpp"
#include "engine_plugins/plugin_host.hpp"

// Times the plugin runtime against three baselines: host calls made from a generated module loop,
// the bridge's apply_requests on 10,000 queued sprites, and a compiled "compute" export against
// the native compute. Instance compiles and instantiates a module against one shared linker that
// holds the host functions, and exposes its exports. The exported "run" repeats a body n times.
// run_loop clears the per-call request queues and counters before every timed call, as the bridge
// does before each "update".
extern "C" int compute(int n);

namespace {

namespace wasm = engine_plugins::wasm;

// Built once, on first use, by the static local's initializer, and shared by every Instance, so
// host functions are registered only once per process.
const wasm::Linker& linker() {
    static const wasm::Linker l = [] {
        wasm::Linker x;
        (void)engine_plugins::register_host_fns(x);
        return x;
    }();
    return l;
}

// One instance of a module with its state, for calling exports directly.
struct Instance {
    // The store takes the engine and the state's address, so `engine` and `state` must stay
    // declared before `store`: members are built in declaration order.
    explicit Instance(const std::vector<std::uint8_t>& bytes) : store(engine, &state) {
        wasm::jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        // The largest budget, so a timed loop never ends with "out of fuel".
        store.set_fuel(UINT64_MAX);
        if (auto err = store.instantiate(m, linker())) throw std::runtime_error(*err);
    }
    // Throws when the store finds no export with this name and type.
    wasm::Func func(const char* name, wasm::FuncType type) {
        auto f = store.get_func(name, type);
        if (!f) throw std::runtime_error(std::string("no export ") + name);
        return *f;
    }

    // The engine kind comes from the environment, so QV_WASM_ENGINE picks the interpreter or
    // compiled code for every benchmark built on Instance.
    wasm::jit::Engine engine{wasm::Config{true}, wasm::jit::Tier::BySize, wasm::engine_kind_from_environment()};
    engine_plugins::PluginState state;
    wasm::jit::Store store;
};

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// "run" (param n) repeats the body n times.
std::vector<std::uint8_t> loop_module(const std::string& body) {
    // The loop runs the body first, then decrements $n and repeats while it is non-zero, so n =
    // 1000 gives 1000 bodies. The text at offset 1024 is the 33 bytes read by
    // BM_HostCallQueueingText.
    return text(R"((module
        (import "env" "host_draw_sprite" (func $sprite (param f32 f32 f32 f32 f32 f32 f32 f32 f32)))
        (import "env" "host_draw_mesh" (func $mesh (param i32 i32 f32 f32 f32 f32 i32)))
        (import "env" "host_dt" (func $dt (result f32)))
        (import "env" "host_draw_text" (func $text (param i32 i32 f32 f32 f32 f32 f32 f32 f32)))
        (memory (export "memory") 1)
        (data (i32.const 1024) "Puntos: 1200   Vidas: 3   Nivel 4")
        (func (export "run") (param $n i32)
          (loop $l
            )" + body + R"(
            (local.set $n (i32.sub (local.get $n) (i32.const 1)))
            (br_if $l (local.get $n))))))");
}

constexpr int kCalls = 1000;
const wasm::FuncType kRunType{{wasm::ValType::I32}, {}};

// The counter is divided by kCalls: 50 µs per benchmark iteration reports 50 ns per loop
// iteration.
void run_loop(benchmark::State& st, const std::string& body) {
    Instance inst(loop_module(body));
    const auto run = inst.func("run", kRunType);
    wasm::Val n;
    n.i32 = kCalls;
    for (auto _ : st) {
        // Without these resets the queues would grow across iterations. At 1000 requests per call,
        // call_requests would also reach MAX_QUEUED_REQUESTS (1,000,000) after 1000 iterations and
        // fail the call as a resource limit.
        inst.state.draw.clear();
        inst.state.draw_texts.rewind();
        inst.state.meshes.clear();
        // What the bridge resets before every call.
        inst.state.call_requests = 0;
        inst.state.call_bytes = 0;
        if (auto err = inst.store.call(run, &n)) st.SkipWithError(err->c_str());
    }
    st.counters["per_loop_iteration"] =
        benchmark::Counter(static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// Baseline: the loop's own cost, to subtract from the host-call benchmarks.
void BM_GuestLoopAlone(benchmark::State& st) { run_loop(st, ""); }
BENCHMARK(BM_GuestLoopAlone);

// The call mechanism alone: no arguments, one result.
void BM_HostCallWithoutArguments(benchmark::State& st) { run_loop(st, "(drop (call $dt))"); }
BENCHMARK(BM_HostCallWithoutArguments);

// Includes passing the nine f32 arguments.
void BM_HostCallQueueingSprite(benchmark::State& st) {
    run_loop(st,
             "(call $sprite (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) (f32.const 0) (f32.const 1) "
             "(f32.const 1) (f32.const 1) (f32.const 1))");
}
BENCHMARK(BM_HostCallQueueingSprite);

// The mesh draw also reads a 16-float matrix from guest memory.
void BM_HostCallQueueingMeshFromMemory(benchmark::State& st) {
    run_loop(st, "(call $mesh (i32.const 1) (i32.const 64) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1) "
                 "(i32.const 0))");
}
BENCHMARK(BM_HostCallQueueingMeshFromMemory);

// A 33-byte text, past the small-string size: read, checked as UTF-8 and
// copied into the plugin's text storage.
void BM_HostCallQueueingText(benchmark::State& st) {
    // At 33 bytes, guest_read charges fuel_for_bytes(33) = 1 unit on top of the call.
    run_loop(st, "(call $text (i32.const 1024) (i32.const 33) (f32.const 1) (f32.const 2) (f32.const 1) "
                 "(f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1))");
}
BENCHMARK(BM_HostCallQueueingText);

// Stub assets and metrics give fixed ids and zero sizes, so apply_requests runs without a
// renderer.
class NullAssets : public engine_core::assets::Assets {
public:
    engine_core::assets::TextureId load_texture(std::string_view) override { return 0; }
    engine_core::assets::TextureId create_texture_rgba(std::uint32_t, std::uint32_t,
                                                       std::span<const std::uint8_t>) override {
        return 1;
    }
    engine_core::assets::TextureId create_texture_pixel(std::uint32_t, std::uint32_t,
                                                        std::span<const std::uint8_t>) override {
        return 1;
    }
    engine_core::assets::MeshId create_mesh(const engine_core::assets::MeshData&) override { return 1; }
    engine_core::assets::MeshId load_mesh(std::string_view) override { return 1; }
    void free_mesh(engine_core::assets::MeshId) override {}
    void free_texture(engine_core::assets::TextureId) override {}
};

class NullMetrics : public engine_core::TextMetrics {
public:
    float text_width(std::string_view, float) const override { return 0; }
    float line_height(float) const override { return 0; }
};

void BM_ApplyQueuedSprites(benchmark::State& st) {
    const auto count = static_cast<std::size_t>(st.range(0));
    wasm::jit::Engine engine{wasm::Config{true}};
    // A bare plugin with empty mesh and texture tables and no "update" export; only its state's
    // queues are used.
    engine_plugins::LoadedPlugin plugin{"bench", {}, {}, std::nullopt, engine_plugins::PluginStore(engine), false};
    std::vector<engine_plugins::DrawCmd> queued(count, engine_plugins::DrawCmd{engine_plugins::DrawCmd::Sprite{
                                                           {1, 1, 1, 1}, 1, 2, 3, 4, 0.5f}});
    engine_core::input::Input input;
    engine_core::draw::RenderList rl;
    NullAssets assets;
    NullMetrics metrics;
    engine_core::i18n::Locales locales;
    bool grab = false, quit = false;
    std::optional<std::string> pending;
    engine_core::FrameCtx ctx{input, rl, assets, grab, quit, "en", locales, pending, metrics, {800, 600}, 0, 0, 0};
    std::vector<engine_plugins::AudioCmd> audio;
    std::optional<std::array<float, 2>> volume;
    const std::array<engine_core::assets::MeshId, 6> builtin{1, 2, 3, 4, 5, 6};
    auto& state = plugin.store.state();
    for (auto _ : st) {
        // Refilling the queue and starting a fresh render list happen untimed, so each timed call
        // measures only apply_requests on `count` sprites.
        st.PauseTiming();
        state.draw.assign(queued.begin(), queued.end());
        rl.begin_frame();
        st.ResumeTiming();
        engine_plugins::apply_requests(plugin, builtin, ctx, audio, volume);
        benchmark::DoNotOptimize(rl.sprites.data());
    }
    // Reports sprites per second: iterations times 10,000.
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * count));
}
BENCHMARK(BM_ApplyQueuedSprites)->Arg(10000)->Unit(benchmark::kMicrosecond);

std::vector<std::uint8_t> read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, and compiling that makes Instance throw.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr int kComputeN = 100000;

void BM_ComputeOnThePluginEngine(benchmark::State& st) {
    // QV_COMPUTE_WASM is the module's path, defined at build time.
    Instance inst(read(QV_COMPUTE_WASM));
    const auto f = inst.func("compute", wasm::FuncType{{wasm::ValType::I32}, {wasm::ValType::I32}});
    wasm::Val n, r;
    n.i32 = kComputeN;
    for (auto _ : st) {
        if (auto err = inst.store.call(f, &n, &r)) st.SkipWithError(err->c_str());
        benchmark::DoNotOptimize(r.i32);
    }
    // The result is checked only after timing, against one native call with the same argument.
    if (r.i32 != compute(kComputeN)) st.SkipWithError("plugin engine and native results differ");
}
BENCHMARK(BM_ComputeOnThePluginEngine)->Unit(benchmark::kMicrosecond);

void BM_ComputeNative(benchmark::State& st) {
    int n = kComputeN;
    for (auto _ : st) {
        // Hiding n from the optimiser stops compute(100000) from being folded into a constant.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(compute(n));
    }
}
BENCHMARK(BM_ComputeNative)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
