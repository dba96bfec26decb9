// The compiling engine against native code and the interpreter, in one run:
// a compute loop (the C test plugin), a memory kernel with bounded and with
// unbounded addresses, recursive fib, a host call, the time to compile the
// demo plugins and a 1 MB module, and what loading adds to the start-up.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine_plugins/host_fns.hpp"
#include "engine_plugins/plugin_state.hpp"
#include "engine_plugins/wasm.hpp"
#include "engine_plugins/wasm_jit.hpp"

extern "C" {
// Native builds of the C functions whose WebAssembly exports the benchmarks call. Their results
// are the baseline each engine is timed against and, for the kernel set, checked against.
int compute(int n);
int kernel_loop(int n);
int kernel_matrix(int rounds);
int kernel_nbody(int steps);
int kernel_sort(int seed);
int kernel_fib(int n);
int kernel_host(int n);
void kernels_init(void);
// What the kernels' host call reaches natively.
__attribute__((noinline)) int tick(void) {
    // With noinline, the empty volatile asm keeps every call a real call the compiler cannot drop
    // or fold. Native kernel_host therefore pays for n calls, as the plugin pays for n host calls.
    asm volatile("");
    return 1;
}
}

namespace {

namespace wasm = engine_plugins::wasm;
namespace jit = engine_plugins::wasm::jit;

// Host side of the env.tick import: no parameters and one i32 result, always 1, so n ticks sum to
// n on every engine.
void host_tick(wasm::Caller&, const wasm::Val*, wasm::Val* results) { results[0].i32 = 1; }

const wasm::Linker& linker() {
    // Built once, on first use, and shared by every instance; it defines env.tick alone.
    static const wasm::Linker l = [] {
        wasm::Linker x;
        x.define("env", "tick", {{}, {wasm::ValType::I32}}, host_tick);
        return x;
    }();
    return l;
}

// The plugins' host functions, for modules that import them (nothing here
// calls them).
const wasm::Linker& plugin_linker() {
    static const wasm::Linker l = [] {
        wasm::Linker x;
        // A truthy result throws. Because the throw happens during the static's initialisation,
        // the static stays unbuilt and the next call tries again.
        if (engine_plugins::register_host_fns(x)) throw std::runtime_error("host functions");
        // tick is added as well, so the kernels module, which imports it, can also be instantiated
        // with this linker.
        x.define("env", "tick", {{}, {wasm::ValType::I32}}, host_tick);
        return x;
    }();
    return l;
}

// Compiles bytes in its own engine, instantiates them against linker() and calls (i32) -> i32
// exports. Jit and Interp put the compiling engine and the interpreter behind this same interface.
template <typename EngineT, typename StoreT, typename ModuleT>
struct Instance {
    // metered goes into the engine's Config; unmetered runs show what counting fuel costs.
    explicit Instance(const std::vector<std::uint8_t>& bytes, bool metered = true)
        : Instance(std::in_place, bytes, wasm::Config{metered}) {}
    // An engine made from `engine_args`.
    template <typename... EngineArgs>
    Instance(std::in_place_t, const std::vector<std::uint8_t>& bytes, EngineArgs&&... engine_args)
        : engine{std::forward<EngineArgs>(engine_args)...}, store(engine, nullptr) {
        // Errors come back as optional strings and are thrown, so a module that fails to compile
        // or instantiate ends the benchmark instead of timing nothing.
        if (auto err = engine.compile(bytes.data(), bytes.size(), &module)) throw std::runtime_error(*err);
        // Fuel is topped up to the maximum here and again before each call. Metered runs therefore
        // pay for the counting but never run out.
        store.set_fuel(UINT64_MAX);
        if (auto err = store.instantiate(module, linker())) throw std::runtime_error(*err);
    }
    std::int32_t call(const char* name, std::int32_t arg) {
        // The export is looked up on every call, inside the timed loop, under the type (i32) ->
        // i32. When none is found, the call throws.
        auto f = store.get_func(name, {{wasm::ValType::I32}, {wasm::ValType::I32}});
        if (!f) throw std::runtime_error(std::string("no export ") + name);
        wasm::Val a, r;
        a.i32 = arg;
        store.set_fuel(UINT64_MAX);
        if (auto err = store.call(*f, &a, &r)) throw std::runtime_error(*err);
        return r.i32;
    }
    // Members are built in declaration order: engine before store, whose initialiser takes it, and
    // module before the constructor body compiles into it. They are destroyed in reverse order,
    // store first.
    EngineT engine;
    ModuleT module;
    StoreT store;
};
using Jit = Instance<jit::Engine, jit::Store, jit::Module>;
using Interp = Instance<wasm::Engine, wasm::Store, wasm::Module>;

std::vector<std::uint8_t> file(const std::string& path) {
    // An unreadable path yields an empty vector, which then fails at compile and throws.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// WAT source is handed to compile as its text bytes, unconverted, as the kernels below are.
std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

constexpr int kComputeN = 100000;

void BM_ComputeCompiled(benchmark::State& st) {
    Jit inst(file(QV_COMPUTE_WASM));
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("compute", kComputeN));
}
BENCHMARK(BM_ComputeCompiled)->Unit(benchmark::kMicrosecond);

void BM_ComputeInterpreted(benchmark::State& st) {
    Interp inst(file(QV_COMPUTE_WASM));
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("compute", kComputeN));
}
BENCHMARK(BM_ComputeInterpreted)->Unit(benchmark::kMicrosecond);

void BM_ComputeNative(benchmark::State& st) {
    int n = kComputeN;
    for (auto _ : st) {
        // Passing n through DoNotOptimize each turn hides its value from the compiler, so
        // compute(n) cannot be folded or hoisted out of the loop.
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(compute(n));
    }
}
BENCHMARK(BM_ComputeNative)->Unit(benchmark::kMicrosecond);

// A gather/scatter kernel over 256 KiB of u32: a[(i*7)&m] += a[i&m] ^ i.
const char* const kMemoryKernel = R"((module
    (memory (export "memory") 4)
    (func (export "kernel") (param $n i32) (result i32) (local $i i32) (local $s i32)
      (loop $l
        (i32.store (i32.shl (i32.and (i32.mul (local.get $i) (i32.const 7)) (i32.const 65535)) (i32.const 2))
          (i32.add (i32.load (i32.shl (i32.and (i32.mul (local.get $i) (i32.const 7)) (i32.const 65535)) (i32.const 2)))
                   (i32.xor (i32.load (i32.shl (i32.and (local.get $i) (i32.const 65535)) (i32.const 2)))
                            (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
      (i32.load (i32.const 400)))))";

// Same traffic as the module: a[i & 65535] and a[(i*7) & 65535] over 65536 words. The word
// returned, a[100], is the one the module loads from byte 400.
__attribute__((noinline, aligned(64))) std::int32_t memory_kernel_native(std::uint32_t* a, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) a[(i * 7) & 65535] += a[i & 65535] ^ i;
    return static_cast<std::int32_t>(a[100]);
}

constexpr int kKernelN = 1000000;

// Every module address is (index & 65535) << 2, at most 262140. A 4-byte access there ends at
// 262144, exactly the module's 4 pages of 64 KiB, so every access falls inside memory.
void BM_MemoryKernelCompiled(benchmark::State& st) {
    Jit inst(text(kMemoryKernel));
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("kernel", kKernelN));
}
BENCHMARK(BM_MemoryKernelCompiled)->Unit(benchmark::kMicrosecond);

// Without fuel: what the metering costs.
void BM_MemoryKernelCompiledUnmetered(benchmark::State& st) {
    Jit inst(text(kMemoryKernel), false);
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("kernel", kKernelN));
}
BENCHMARK(BM_MemoryKernelCompiledUnmetered)->Unit(benchmark::kMicrosecond);

void BM_MemoryKernelNative(benchmark::State& st) {
    // 65536 zeroed words, the size of the module's memory. The vector lives across iterations, so
    // its values keep accumulating, as the module's memory does between calls.
    std::vector<std::uint32_t> a(65536);
    std::uint32_t n = kKernelN;
    for (auto _ : st) {
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(memory_kernel_native(a.data(), n));
    }
}
BENCHMARK(BM_MemoryKernelNative)->Unit(benchmark::kMicrosecond);

// The same traffic through a base pointer the compiler cannot bound (a
// mutable global), so every access keeps its check: most C code looks so.
const char* const kPointerKernel = R"((module
    (memory (export "memory") 5)
    (global $base (mut i32) (i32.const 4096))
    (func (export "kernel") (param $n i32) (result i32) (local $i i32) (local $p i32)
      (local.set $p (global.get $base))
      (loop $l
        (i32.store (i32.add (local.get $p) (i32.shl (i32.and (i32.mul (local.get $i) (i32.const 7)) (i32.const 65535)) (i32.const 2)))
          (i32.add (i32.load (i32.add (local.get $p) (i32.shl (i32.and (i32.mul (local.get $i) (i32.const 7)) (i32.const 65535)) (i32.const 2))))
                   (i32.xor (i32.load (i32.add (local.get $p) (i32.shl (i32.and (local.get $i) (i32.const 65535)) (i32.const 2))))
                            (local.get $i))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get $i) (local.get $n))))
      (i32.load (i32.add (local.get $p) (i32.const 400))))))";

// The base is 4096 in 5 pages. The highest access ends at 4096 + 262140 + 4 = 266240, inside
// 327680 bytes, so each call runs to the end without a trap, on the memory kernel's traffic.
void BM_PointerKernelCompiled(benchmark::State& st) {
    Jit inst(text(kPointerKernel));
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("kernel", kKernelN));
}
BENCHMARK(BM_PointerKernelCompiled)->Unit(benchmark::kMicrosecond);

void BM_PointerKernelCompiledUnmetered(benchmark::State& st) {
    // The same kernel without fuel counting, which separates the metering's cost from the check
    // each access keeps.
    Jit inst(text(kPointerKernel), false);
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("kernel", kKernelN));
}
BENCHMARK(BM_PointerKernelCompiledUnmetered)->Unit(benchmark::kMicrosecond);

const char* const kFib = R"((module
    (func $fib (export "fib") (param $n i32) (result i32)
      (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
        (then (local.get $n))
        (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                       (call $fib (i32.sub (local.get $n) (i32.const 2)))))))))";

__attribute__((noinline, aligned(64))) std::int32_t fib_native(std::int32_t n) {
    // The unsigned cast matches the module's i32.lt_u, so both take the same branch for every n,
    // negative ones included.
    return static_cast<std::uint32_t>(n) < 2 ? n : fib_native(n - 1) + fib_native(n - 2);
}

// fib(25) takes 2*fib(26) - 1 = 242,785 calls, so call and return dominate the time.
constexpr int kFibN = 25;

void BM_FibCompiled(benchmark::State& st) {
    Jit inst(text(kFib));
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("fib", kFibN));
}
BENCHMARK(BM_FibCompiled)->Unit(benchmark::kMicrosecond);

void BM_FibCompiledUnmetered(benchmark::State& st) {
    Jit inst(text(kFib), false);
    for (auto _ : st) benchmark::DoNotOptimize(inst.call("fib", kFibN));
}
BENCHMARK(BM_FibCompiledUnmetered)->Unit(benchmark::kMicrosecond);

void BM_FibNative(benchmark::State& st) {
    int n = kFibN;
    for (auto _ : st) {
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(fib_native(n));
    }
}
BENCHMARK(BM_FibNative)->Unit(benchmark::kMicrosecond);

// n host calls against the same loop without them: the difference per
// iteration is the cost of one call.
const char* const kHostLoop = R"((module
    (import "env" "tick" (func $tick (result i32)))
    (func (export "calls") (param $n i32) (result i32) (local $s i32)
      (loop $l
        (local.set $s (i32.add (local.get $s) (call $tick)))
        (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
      (local.get $s))
    (func (export "empty") (param $n i32) (result i32) (local $s i32)
      (loop $l
        (local.set $s (i32.add (local.get $s) (local.get $n)))
        (br_if $l (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
      (local.get $s))))";

constexpr int kHostN = 1000000;

void BM_HostCallCompiled(benchmark::State& st) {
    Jit inst(text(kHostLoop));
    // Arg 0 times the loop without host calls and Arg 1 the loop with one tick per turn.
    for (auto _ : st) benchmark::DoNotOptimize(inst.call(st.range(0) ? "calls" : "empty", kHostN));
    // Items are loop turns, so the per-item times of the two runs differ by the cost of one host
    // call.
    st.SetItemsProcessed(st.iterations() * kHostN);
}
BENCHMARK(BM_HostCallCompiled)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// --- the kernel set: ordinary C, natively and on each tier the host uses ---

struct Kernel {
    // name goes into the benchmark name, export_name is the module's export, native is the same
    // function built natively, and arg is what both receive.
    const char* name;
    const char* export_name;
    int (*native)(int);
    int arg;
};
// matrix_256 runs one round of 256 by 256, fib_27 computes fib(27), and loop and host_call turn
// ten million and one million times.
const Kernel kKernels[] = {
    {"loop", "kernel_loop", kernel_loop, 10000000},  {"matrix_256", "kernel_matrix", kernel_matrix, 1},
    {"nbody", "kernel_nbody", kernel_nbody, 200000}, {"bubble_sort", "kernel_sort", kernel_sort, 7},
    {"fib_27", "kernel_fib", kernel_fib, 27},        {"host_call", "kernel_host", kernel_host, 1000000},
};

struct KernelInstance : Jit {
    // Loads the kernels module, compiled at load on the requested tier, through linker(), which
    // supplies the tick the module imports.
    KernelInstance(jit::Tier tier, wasm::EngineKind kind)
        : Jit(std::in_place, file(QV_KERNELS_WASM), wasm::Config{true}, tier, kind, jit::Compilation::AtLoad) {
        // A compiled engine that fell back to another tier throws its reason, so no figure is
        // reported under a tier that did not run.
        if (kind == wasm::EngineKind::Compiled && module.tier() != tier) throw std::runtime_error(module.fallback_reason());
    }
};

void BM_KernelNative(benchmark::State& st, const Kernel* k) {
    int arg = k->arg;
    for (auto _ : st) {
        benchmark::DoNotOptimize(arg);
        benchmark::DoNotOptimize(k->native(arg));
    }
}

void BM_KernelOnTier(benchmark::State& st, const Kernel* k, jit::Tier tier, wasm::EngineKind kind) {
    KernelInstance inst(tier, kind);
    // One untimed call must first equal the native result, so a tier that computes wrongly stops
    // the run instead of being timed.
    if (inst.call(k->export_name, k->arg) != k->native(k->arg)) throw std::runtime_error("not the native result");
    for (auto _ : st) benchmark::DoNotOptimize(inst.call(k->export_name, k->arg));
}

// Runs at static initialisation, before BENCHMARK_MAIN reads the registry. It registers three
// benchmarks per kernel, 18 in all, named like BM_Kernel/fib_27/optimised. &k points into the
// static array and stays valid for the whole run.
const bool kKernelsRegistered = [] {
    for (const Kernel& k : kKernels) {
        const std::string n = std::string("BM_Kernel/") + k.name;
        benchmark::RegisterBenchmark((n + "/native").c_str(), BM_KernelNative, &k)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((n + "/baseline").c_str(), BM_KernelOnTier, &k, jit::Tier::Baseline,
                                     wasm::EngineKind::Compiled)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((n + "/optimised").c_str(), BM_KernelOnTier, &k, jit::Tier::Optimised,
                                     wasm::EngineKind::Compiled)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// "init" running ten million turns of the loop at load, the compile it
// waits for included: the module's own load as the host does it.
void BM_InitLoop(benchmark::State& st) {
    const auto bytes = file(QV_KERNELS_WASM);
    // Each iteration compiles, instantiates and runs init from scratch with the same engine, so
    // all of that is timed.
    jit::Engine engine{wasm::Config{true}, jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered};
    for (auto _ : st) {
        jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        jit::Store store(engine, nullptr);
        store.set_fuel(400'000'000);
        if (auto err = store.instantiate(m, linker())) throw std::runtime_error(*err);
        auto init = store.get_func("init", {});
        if (auto err = store.call(*init)) throw std::runtime_error(*err);
        // Stopping the compile is left out of the time, so each iteration ends when init returns.
        st.PauseTiming();
        store.stop_compiling();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_InitLoop)->Unit(benchmark::kMillisecond);

void BM_InitLoopNative(benchmark::State& st) {
    for (auto _ : st) kernels_init();
}
BENCHMARK(BM_InitLoopNative)->Unit(benchmark::kMillisecond);

// The peak memory (VmHWM) of a process, in MiB.
double peak_mib(const std::string& proc) {
    // VmHWM in a status file is given in kB, so /1024 gives MiB; stod stops at the unit. A missing
    // file or line gives 0.
    std::ifstream in(proc + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The peak memory of this process's compile process over its life so far
// (run one benchmark alone for its own figure), and of this process.
void report_memory(benchmark::State& st) {
    // Looks through every process in /proc for a compile helper whose parent is this process.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only numeric entries are processes; names such as self are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Only a child of ours can be the one: others may end while they are read.
        std::string stat;
        try {
            std::ifstream in(e.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        // stat reads as pid (comm) state ppid, and comm may hold spaces or parentheses, so fields
        // are parsed after the last ')'. For 812 (qv-wasm-compile) S 700, close + 2 starts at S,
        // giving state S and ppid 700.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(qv-wasm-compile") == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // If several such children exist, the last one read sets the counter.
        if (ppid == ::getpid()) st.counters["child_peak_MiB"] = peak_mib(e.path().string());
    }
    rusage self{};
    // ru_maxrss is in kB on Linux, so /1024 gives this process's own peak in MiB.
    getrusage(RUSAGE_SELF, &self);
    st.counters["self_peak_MiB"] = static_cast<double>(self.ru_maxrss) / 1024.0;
}

// From load to optimised code taking over, as the host loads plugins.
void BM_LoadToOptimised(benchmark::State& st, const char* path) {
    const auto bytes = file(path);
    // Each iteration uses a fresh module and store but the same tiered engine. No export is called
    // here, so little fuel is given.
    jit::Engine engine{wasm::Config{true}, jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered};
    for (auto _ : st) {
        jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        jit::Store store(engine, nullptr);
        store.set_fuel(1000);
        if (auto err = store.instantiate(m, plugin_linker())) throw std::runtime_error(*err);
        // An iteration throws unless finish_compiling succeeds and the store then runs on the
        // optimised tier, so each timed load ends with optimised code in place.
        if (!store.finish_compiling() || store.tier() != jit::Tier::Optimised) throw std::runtime_error("not optimised");
    }
    report_memory(st);
}
BENCHMARK_CAPTURE(BM_LoadToOptimised, demo_world, QV_DEMO_WORLD_WASM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadToOptimised, demo_hud, QV_DEMO_HUD_WASM)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadToOptimised, kernels, QV_KERNELS_WASM)->Unit(benchmark::kMillisecond);

// From load until what a plugin runs is optimised, as the host runs it:
// its export `name` called again and again (an update a frame) until the
// hottest functions have taken over. `arg` is the call's argument, when the
// export takes one.
void load_until_hot_is_optimised(benchmark::State& st, const std::vector<std::uint8_t>& bytes, const char* name,
                                 bool with_arg, std::int32_t arg) {
    jit::Engine engine{wasm::Config{true}, jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered};
    // Counts calls across all iterations; kAvgIterations divides the count back to calls per load.
    std::uint64_t calls = 0;
    for (auto _ : st) {
        jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        // The host functions' side of a plugin, as the host gives each.
        engine_plugins::PluginState plugin;
        jit::Store store(engine, &plugin);
        store.set_fuel(400'000'000);
        if (auto err = store.instantiate(m, plugin_linker())) throw std::runtime_error(*err);
        // With an argument the export must be (i32) -> i32, otherwise () -> ().
        const wasm::FuncType type = with_arg ? wasm::FuncType{{wasm::ValType::I32}, {wasm::ValType::I32}} : wasm::FuncType{};
        auto f = store.get_func(name, type);
        if (!f) throw std::runtime_error(std::string("no export ") + name);
        // init runs once if the module exports it, and its result is ignored.
        if (auto init = store.get_func("init", {})) store.call(*init);
        // The tier is polled after each call, so the time includes the calls that heat the code.
        while (store.tier() != jit::Tier::Optimised) {
            wasm::Val a, r;
            a.i32 = arg;
            store.set_fuel(400'000'000);
            // A plugin's update may fail without the host's state behind it;
            // its code still runs and heats.
            store.call(*f, with_arg ? &a : nullptr, with_arg ? &r : nullptr);
            ++calls;
            // The loop ends with an error only when compiling has stopped short of optimised with
            // a failure recorded; while compiling goes on, calls continue.
            if (!store.compiling() && store.tier() != jit::Tier::Optimised && !store.background_failure().empty()) {
                throw std::runtime_error(store.background_failure());
            }
        }
    }
    st.counters["calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
    report_memory(st);
}

void BM_LoadToHotOptimised(benchmark::State& st, const char* path) {
    load_until_hot_is_optimised(st, file(path), "update", false, 0);
}
// Wall time, because the loop waits on background compilation as well as running calls.
BENCHMARK_CAPTURE(BM_LoadToHotOptimised, demo_world, QV_DEMO_WORLD_WASM)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LoadToHotOptimised, demo_hud, QV_DEMO_HUD_WASM)->Unit(benchmark::kMillisecond)->UseRealTime();
// The kernels' n-body step, a frame's worth of it a call, after their init.
void BM_KernelsHotOptimised(benchmark::State& st) {
    // kernel_nbody resets its bodies on every call, so each call runs the same 2000 steps.
    load_until_hot_is_optimised(st, file(QV_KERNELS_WASM), "kernel_nbody", true, 2000);
}
BENCHMARK(BM_KernelsHotOptimised)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompileDemoPlugin(benchmark::State& st, const char* path, jit::Tier tier) {
    const auto bytes = file(path);
    jit::Engine engine{wasm::Config{true}, tier};
    for (auto _ : st) {
        jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        // A module that fell back instead of compiling throws its reason, so only real compiles
        // are timed.
        if (!m.compiled()) throw std::runtime_error(m.fallback_reason());
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, compute, QV_COMPUTE_WASM, jit::Tier::BySize)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_world, QV_DEMO_WORLD_WASM, jit::Tier::BySize)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_hud, QV_DEMO_HUD_WASM, jit::Tier::BySize)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_world_quick, QV_DEMO_WORLD_WASM, jit::Tier::Quick)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_hud_quick, QV_DEMO_HUD_WASM, jit::Tier::Quick)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_world_optimised, QV_DEMO_WORLD_WASM, jit::Tier::Optimised)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_hud_optimised, QV_DEMO_HUD_WASM, jit::Tier::Optimised)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_world_baseline, QV_DEMO_WORLD_WASM, jit::Tier::Baseline)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompileDemoPlugin, demo_hud_baseline, QV_DEMO_HUD_WASM, jit::Tier::Baseline)
    ->Unit(benchmark::kMillisecond);

// What loading adds to the client's start-up: plugins load on the
// interpreter and their code is compiled in the background (the figures
// above are the time until it is ready).
void BM_LoadDemoPluginsWithBackgroundCompilation(benchmark::State& st) {
    const auto world = file(QV_DEMO_WORLD_WASM);
    const auto hud = file(QV_DEMO_HUD_WASM);
    // The same background-compiling engine serves both plugins in every iteration; the timed part
    // is compile returning.
    jit::Engine engine{wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Compiled, jit::Compilation::InBackground};
    for (auto _ : st) {
        for (const auto* bytes : {&world, &hud}) {
            jit::Module m;
            if (auto err = engine.compile(bytes->data(), bytes->size(), &m)) throw std::runtime_error(*err);
            benchmark::DoNotOptimize(m);
            // Waiting for the code is not part of the load.
            st.PauseTiming();
            // Replacing m with an empty module drops the loaded one inside the pause, so its
            // teardown is not timed either.
            m = jit::Module();
            st.ResumeTiming();
        }
    }
}
BENCHMARK(BM_LoadDemoPluginsWithBackgroundCompilation)->Unit(benchmark::kMillisecond);

// About 1 MB of code in 3,000 functions of loops, memory traffic and calls.
std::vector<std::uint8_t> large_module() {
    // 4 pages of memory and one mutable global, to which every function adds its sum.
    std::string t = "(module (memory 4) (global $g (mut i32) (i32.const 1))\n";
    constexpr int kFuncs = 3000;
    for (int i = 0; i < kFuncs; ++i) {
        t += "(func $f" + std::to_string(i) + " (export \"f" + std::to_string(i) +
             "\") (param $n i32) (result i32) (local $i i32) (local $s i32)\n"
             "  (loop $l\n";
        for (int k = 0; k < 6; ++k) {
            // Per-group constant c = i*7 + k*13 + 1, for example 54 for i = 2 and k = 3. It varies
            // the multiplier and the store address from function to function.
            const std::string c = std::to_string(i * 7 + k * 13 + 1);
            // Addresses are masked with 65532, which keeps them 4-byte aligned and below 65536,
            // and the offset 4k is at most 20. Every access therefore stays inside the 4 pages.
            t += "    (local.set $s (i32.add (local.get $s) (i32.xor (i32.load offset=" + std::to_string(4 * k) +
                 " (i32.and (i32.mul (local.get $i) (i32.const " + c +
                 ")) (i32.const 65532))) (i32.shl (local.get $i) (i32.const " + std::to_string(k + 1) + ")))))\n"
                 "    (i32.store (i32.and (i32.add (local.get $s) (i32.const " + c +
                 ")) (i32.const 65532)) (i32.mul (local.get $s) (global.get $g)))\n";
        }
        t += "    (local.set $i (i32.add (local.get $i) (i32.const 1)))\n"
             "    (br_if $l (i32.lt_u (local.get $i) (local.get $n))))\n";
        // Each function but f0 calls the one before it when n exceeds 1000, so one call can run
        // down a chain of earlier functions.
        if (i > 0) t += "  (if (i32.gt_u (local.get $n) (i32.const 1000)) (then (local.set $s (call $f" +
                        std::to_string(i - 1) + " (i32.sub (local.get $n) (i32.const 1))))))\n";
        t += "  (global.set $g (i32.add (global.get $g) (local.get $s)))\n  (local.get $s))\n";
    }
    t += ")";
    return text(t);
}

// The binary form, as a plugin would ship it, made by wabt's wat2wasm.
const std::vector<std::uint8_t>& large_binary() {
    static const std::vector<std::uint8_t> bytes = [] {
        // A directory per process keeps concurrent runs from writing over each other's files.
        const std::string dir =
            (std::filesystem::temp_directory_path() / ("qv-jit-bench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        {
            const auto wat = large_module();
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before wat2wasm reads it.
            std::ofstream(dir + "/large.wat", std::ios::binary)
                .write(reinterpret_cast<const char*>(wat.data()), static_cast<std::streamsize>(wat.size()));
        }
        const std::string cmd = std::string(QV_WAT2WASM) + " " + dir + "/large.wat -o " + dir + "/large.wasm";
        // A failed conversion throws; the static stays unbuilt and a later call retries.
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("wat2wasm failed");
        auto b = file(dir + "/large.wasm");
        // The bytes are held in memory once read, so the directory can go.
        std::filesystem::remove_all(dir);
        return b;
    }();
    return bytes;
}

void BM_CompileLargeModule(benchmark::State& st) {
    const auto& bytes = large_binary();
    // The benchmark argument is the tier's integer value, cast back to the tier.
    jit::Engine engine{wasm::Config{true}, static_cast<jit::Tier>(st.range(0))};
    for (auto _ : st) {
        jit::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        if (!m.compiled()) throw std::runtime_error(m.fallback_reason());
        benchmark::DoNotOptimize(m);
    }
    st.counters["wasm_bytes"] = static_cast<double>(bytes.size());
    report_memory(st);
}
// The large module's hot loop (its first function, called a frame at a
// time) optimised, from load.
void BM_LargeModuleHotLoopOptimised(benchmark::State& st) { load_until_hot_is_optimised(st, large_binary(), "f0", true, 20000); }
// Three iterations only, each a full load of the large binary. f0 calls nothing, so each call is
// just its loop of 20000 turns.
BENCHMARK(BM_LargeModuleHotLoopOptimised)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Two iterations per tier, each compiling the whole module.
BENCHMARK(BM_CompileLargeModule)
    ->Arg(static_cast<int>(jit::Tier::Baseline))
    ->Arg(static_cast<int>(jit::Tier::Quick))
    ->Arg(static_cast<int>(jit::Tier::Optimised))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The interpreter's load of the same module, for comparison.
void BM_LoadDemoPluginInterpreter(benchmark::State& st, const char* path) {
    const auto bytes = file(path);
    wasm::Engine engine{wasm::Config{true}};
    for (auto _ : st) {
        wasm::Module m;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) throw std::runtime_error(*err);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK_CAPTURE(BM_LoadDemoPluginInterpreter, demo_world, QV_DEMO_WORLD_WASM)->Unit(benchmark::kMillisecond);

}  // namespace

// Three plugins of a 99,990-value frame that calls itself (a 200 KB
// module), one call each in one process: how far above the level before
// the calls the resident memory peaks during them and settles after them.
std::uint64_t status_kib(const char* field) {
    // Reads this process's status for any field, in kB, or 0 when the field is missing.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
    }
    return 0;
}

void BM_DeepFramePlugins(benchmark::State& st, jit::Tier tier) {
    // 99,990 i32.const 1 pushes come before each self-call, so every frame holds that many values
    // and the recursion deepens until it traps; the unreachable after the call is never reached.
    std::string wat = "(module (func $f (export \"update\")";
    for (int i = 0; i < 99990; ++i) wat += " (i32.const 1)";
    wat += " (call $f) unreachable))";
    const jit::Engine engine(wasm::Config{true}, tier);
    double peak = 0, settled = 0;
    for (auto _ : st) {
        // The modules are sized up front so references to them stay put, and each store sits
        // behind a unique_ptr so its address survives vector growth.
        std::vector<jit::Module> modules(3);
        std::vector<std::unique_ptr<jit::Store>> stores;
        for (jit::Module& m : modules) {
            if (auto err = engine.compile(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size(), &m)) {
                throw std::runtime_error(*err);
            }
            stores.push_back(std::make_unique<jit::Store>(engine, nullptr));
            if (auto err = stores.back()->instantiate(m, linker())) throw std::runtime_error(*err);
        }
        // Taken after all compiles and instantiations, so their memory counts toward the base, not
        // the peak.
        const std::uint64_t before = status_kib("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";
        for (auto& s : stores) {
            s->set_fuel(100'000'000);
            auto f = s->get_func("update", {});
            // call returns an error for a trap, which is the expected end. A missing export, or a
            // call that returns cleanly, throws.
            if (!f || !s->call(*f)) throw std::runtime_error("the deep frames should end as a trap");
        }
        peak = static_cast<double>(status_kib("VmHWM:") - before) / 1024;
        // Computed in double, so resident memory that falls below the base shows as negative
        // instead of wrapping.
        settled = (static_cast<double>(status_kib("VmRSS:")) - static_cast<double>(before)) / 1024;
    }
    // Only the last iteration's figures are kept; each capture runs once.
    st.counters["peak_MiB"] = peak;
    st.counters["settled_MiB"] = settled;
}
BENCHMARK_CAPTURE(BM_DeepFramePlugins, baseline, jit::Tier::Baseline)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeepFramePlugins, quick, jit::Tier::Quick)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
