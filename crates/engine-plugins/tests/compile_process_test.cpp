// The compile process end to end: the real compiler program with real
// modules, killed, starved of memory, given up on; a compiler that hangs,
// crashes or answers what the runtime must refuse; and the checks the
// runtime makes of the code it is sent. In every case the plugin keeps the
// baseline's code, says why, and goes on running.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/code_loader.hpp"
#include "engine/compile_service.hpp"
#include "engine_core/log.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"
#include "engine_plugins_testing/hostile_modules.hpp"
#include "jit/code_image.hpp"
#include "jit/context.hpp"
#include "sanitizer_build.hpp"
#include "test_support.hpp"

namespace {

namespace jit = engine_plugins::wasm::jit;
namespace d = engine_plugins::wasm::jit::detail;
namespace wb = qv_test::wasm_bin;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Far beyond what any machine takes for what is awaited.
constexpr auto kPatience = 10min;

template <class Pred>
bool eventually(Pred done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Within every budget, and a long compile: many minutes of LLVM's.
Bytes slow_to_optimise(bool trap_later = false) { return qv_test::deep_tables(9990, 10, 9990, trap_later); }

d::CompileService& service() { return d::CompileService::instance(); }

// The compile process's pid once it works on a compile.
pid_t working_child() {
    pid_t child = -1;
    EXPECT_TRUE(eventually([&] { return (child = service().compiling_child()) > 0; }));
    return child;
}

// Runs frames until the plugin's better code has come or been given up on.
void settle(engine_plugins::PluginHost& host) {
    qv_test::Frame frame;
    ASSERT_TRUE(eventually([&] {
        frame.run(host);
        return !host.plugins.at(0).store.runtime().compiling();
    }));
    // The frame that sees it settled says so.
    frame.run(host);
}

struct Plugin {
    engine_plugins::PluginHost host;
    explicit Plugin(const Bytes& bytes) {
        host.load_plugin("p", bytes);
        EXPECT_EQ(host.plugins.size(), 1u);
    }
    jit::Store& store() { return host.plugins.at(0).store.runtime(); }
};

TEST(CompileProcess, ModulesRunOptimisedOutOfProcess) {
    engine_core::log::configure(engine_core::log::Filter::parse("engine_plugins=debug"),
                                engine_core::log::ColorStyle::Never);
    engine_core::log::Capture log;
    Plugin p(wb::many_functions(4, 50).encode());
    settle(p.host);
    EXPECT_EQ(p.store().tier(), jit::Tier::Optimised);
    EXPECT_GT(service().child(), 0);
    EXPECT_TRUE(log.contains("plugin 'p': corre compilado (optimizado)"));
}

TEST(CompileProcess, ACompilerKilledMidCompileLeavesTheBaselineAndTheNextModuleIsCompiledAgain) {
    engine_core::log::Capture log;
    Plugin victim(slow_to_optimise());
    qv_test::Frame frame;
    frame.run(victim.host);  // what it runs is hot: its compile starts
    ASSERT_TRUE(victim.store().compiling());
    const pid_t child = working_child();
    kill(child, SIGKILL);
    settle(victim.host);
    EXPECT_EQ(victim.store().tier(), jit::Tier::Baseline);
    EXPECT_TRUE(log.contains("plugin 'p': sin código optimizado: the compile process ended with signal 9 (SIGKILL)"))
        << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(victim.host.plugins[0].disabled);

    // A new child for the next module.
    Plugin next(wb::many_functions(4, 50).encode());
    settle(next.host);
    EXPECT_EQ(next.store().tier(), jit::Tier::Optimised);
    EXPECT_NE(service().child(), child);
}

TEST(CompileProcess, AChildOverItsMemoryLimitLeavesTheBaseline) {
    if (engine_plugins::kSanitizedBuild) GTEST_SKIP() << "the sanitizers' shadow memory is beyond any address-space limit";
    d::CompileService::Settings s = service().settings();
    s.address_space = 160ull << 20;
    service().configure(s);
    // Every function at once, as a plugin that waits for its optimised code
    // asks: far more than the limit lets LLVM hold.
    engine_core::log::Capture log;
    jit::EngineChoice choice;
    choice.await_optimised = true;
    engine_plugins::PluginHost host(engine_plugins::PLUGIN_FUEL, choice);
    host.load_plugin("p", wb::many_functions(950, 2000).encode());
    ASSERT_EQ(host.plugins.size(), 1u);
    jit::Store& store = host.plugins[0].store.runtime();
    EXPECT_EQ(store.tier(), jit::Tier::Baseline);
    EXPECT_NE(store.background_failure().find("the compile process"), std::string::npos) << store.background_failure();
    qv_test::Frame frame;
    frame.run(host);
    EXPECT_FALSE(host.plugins[0].disabled);
    EXPECT_TRUE(log.contains("plugin 'p': sin código optimizado: the compile process")) << ::testing::PrintToString(log.lines());
}

// The compile process is a program of its own, started with nothing of ours
// but its channels, under the kernel's limits and a lower priority.
TEST(CompileProcess, TheChildIsItsOwnProgramWithOnlyItsChannelsAndItsLimits) {
    // A descriptor any child made by fork and exec alone would inherit.
    const int inheritable = dup(2);
    ASSERT_GE(inheritable, 3);
    Plugin p(wb::many_functions(4, 50).encode());
    settle(p.host);
    ASSERT_EQ(p.store().tier(), jit::Tier::Optimised);
    const pid_t child = service().child();
    ASSERT_GT(child, 0);
    const std::string proc = "/proc/" + std::to_string(child);
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) fds.push_back(e.path().filename());
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe").filename(), "qv-wasm-compiler");
    rlimit as{}, cpu{};
    ASSERT_EQ(prlimit(child, RLIMIT_AS, nullptr, &as), 0);
    ASSERT_EQ(prlimit(child, RLIMIT_CPU, nullptr, &cpu), 0);
    if (!engine_plugins::kSanitizedBuild) {
        EXPECT_EQ(as.rlim_cur, service().settings().address_space);
    }
    // The kernel's limit is the whole seconds the child had used when the
    // request went out plus one request's share. Processor time only grows,
    // so that base is at most what it has used by now, on a machine of any
    // speed or load: no time is measured against a clock here.
    const rlim_t share = service().settings().cpu_seconds + 1;
    ASSERT_GE(cpu.rlim_cur, share);
    EXPECT_NE(cpu.rlim_cur, RLIM_INFINITY);
    EXPECT_LE(static_cast<double>(cpu.rlim_cur - share), d::cpu_seconds_of(child));
    errno = 0;
    EXPECT_GE(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), service().settings().nice);
    EXPECT_EQ(errno, 0);
    close(inheritable);
}

// What is no longer wanted is killed, not waited for.
TEST(CompileProcess, ADisabledPluginsCompileIsKilled) {
    Plugin p(slow_to_optimise(true));
    qv_test::Frame frame;
    frame.run(p.host);
    const pid_t child = working_child();
    frame.run(p.host);  // traps
    ASSERT_TRUE(p.host.plugins[0].disabled);
    EXPECT_TRUE(eventually([&] { return process_gone(child) && service().idle(); }));
}

TEST(CompileProcess, DroppingAModuleBeingCompiledKillsItsCompile) {
    const Bytes bytes = slow_to_optimise();
    jit::Engine engine(engine_plugins::wasm::Config{true}, jit::Tier::Optimised, engine_plugins::wasm::EngineKind::Compiled,
                       jit::Compilation::Tiered);
    pid_t child = -1;
    {
        jit::Module module;
        ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
        jit::Store store(engine, nullptr);
        store.set_fuel(1'000'000);
        ASSERT_FALSE(store.instantiate(module, engine_plugins::wasm::Linker()));
        ASSERT_FALSE(store.call(*store.get_func("update", engine_plugins::wasm::FuncType{})));
        child = working_child();
    }
    EXPECT_TRUE(eventually([&] { return process_gone(child) && service().idle(); }));
}

// --- the move, a few functions at a time -----------------------------------------

void host_log(engine_plugins::wasm::Caller& caller, const engine_plugins::wasm::Val* args, engine_plugins::wasm::Val*) {
    static_cast<std::vector<std::int32_t>*>(caller.data())->push_back(args[0].i32);
}

const engine_plugins::wasm::Linker& log_linker() {
    static const engine_plugins::wasm::Linker l = [] {
        engine_plugins::wasm::Linker l;
        l.define("env", "log", {{engine_plugins::wasm::ValType::I32}, {}}, host_log);
        return l;
    }();
    return l;
}

// `step` and the two functions it calls through the table twenty times a
// call are hot from the first call; $c is first called on the fifth, $big
// (too large to share a batch) on the sixth, so that each is made later,
// alone, and runs on the baseline's code meanwhile, called from optimised
// code and calling back into it, each through the table too. Every call
// changes memory and globals of each type, and mirrors the globals into
// memory; the seventh grows the memory; the tenth traps in $c.
std::string staged_module() {
    std::string big;
    for (int i = 0; i < 1100; ++i) {
        big += "(local.set $s (i32.xor (i32.add (local.get $s) (i32.const " + std::to_string(i * 37 + 1) +
               ")) (i32.const " + std::to_string(i) + ")))\n";
    }
    return R"((module
  (import "env" "log" (func $log (param i32)))
  (memory (export "memory") 1 4)
  (global $n (mut i32) (i32.const 0))
  (global $wide (mut i64) (i64.const 0x100000001))
  (global $d (mut f64) (f64.const 0.25))
  (global $f (mut f32) (f32.const 1.5))
  (type $t (func (param i32) (result i32)))
  (table $tab 4 funcref)
  (elem (i32.const 0) $a $b $c $b)
  (func $a (param $x i32) (result i32)
    (i32.store (i32.and (i32.mul (local.get $x) (i32.const 12)) (i32.const 4092)) (local.get $x))
    (global.set $wide (i64.add (global.get $wide) (i64.extend_i32_u (local.get $x))))
    (i32.add (local.get $x) (i32.const 3)))
  (func $b (param $x i32) (result i32) (local $i i32)
    (loop $l
      (i32.store8 (i32.add (i32.const 8192) (local.get $i)) (i32.add (local.get $x) (local.get $i)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 16))))
    (global.set $d (f64.mul (global.get $d) (f64.const 1.0625)))
    (i32.mul (local.get $x) (i32.const 5)))
  (func $c (param $x i32) (result i32)
    (call $log (i32.add (i32.const 1000) (local.get $x)))
    (if (i32.eq (global.get $n) (i32.const 10)) (then unreachable))
    (global.set $f (f32.add (global.get $f) (f32.convert_i32_s (local.get $x))))
    ;; Back into optimised code through the table.
    (call_indirect (type $t) (local.get $x) (i32.const 0)))
  (func $big (param $s i32) (result i32)
    )" + big + R"(    (local.get $s))
  (func (export "step") (result i32) (local $i i32) (local $s i32)
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (loop $l
      (local.set $s (i32.add (local.get $s)
        (call_indirect (type $t) (i32.add (local.get $i) (global.get $n)) (i32.and (local.get $i) (i32.const 1)))))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br_if $l (i32.lt_u (local.get $i) (i32.const 20))))
    (if (i32.ge_u (global.get $n) (i32.const 5))
      (then (local.set $s (i32.add (local.get $s) (call_indirect (type $t) (local.get $s) (i32.const 2))))))
    (if (i32.ge_u (global.get $n) (i32.const 6))
      (then (local.set $s (call $big (local.get $s)))))
    ;; Slot 0 or 3, by the call.
    (local.set $s (i32.add (local.get $s)
      (call_indirect (type $t) (global.get $n) (i32.mul (i32.and (global.get $n) (i32.const 1)) (i32.const 3)))))
    (if (i32.eq (global.get $n) (i32.const 7)) (then (drop (memory.grow (i32.const 1)))))
    (i32.store (i32.const 16384) (global.get $n))
    (i64.store (i32.const 16392) (global.get $wide))
    (f64.store (i32.const 16400) (global.get $d))
    (f32.store (i32.const 16408) (global.get $f))
    (i32.store (i32.const 16412) (memory.size))
    (call $log (local.get $s))
    (local.get $s)))
)";
}

TEST(CompileProcess, FunctionsMovedAFewAtATimeKeepMemoryGlobalsTablesAndFuel) {
    namespace wasm = engine_plugins::wasm;
    const std::string wat = staged_module();
    const Bytes bytes(wat.begin(), wat.end());
    const wasm::FuncType step_type{{}, {wasm::ValType::I32}};

    std::vector<std::int32_t> ref_calls, calls;
    wasm::Engine ref_engine{wasm::Config{true}};
    wasm::Module ref_module;
    ASSERT_FALSE(ref_engine.compile(bytes.data(), bytes.size(), &ref_module));
    wasm::Store ref(ref_engine, &ref_calls);
    ref.set_fuel(1'000'000);
    ASSERT_FALSE(ref.instantiate(ref_module, log_linker()));
    const auto ref_step = ref.get_func("step", step_type);
    ASSERT_TRUE(ref_step);

    jit::Engine engine{wasm::Config{true}, jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered};
    jit::Module module;
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
    jit::Store store(engine, &calls);
    store.set_fuel(1'000'000);
    ASSERT_FALSE(store.instantiate(module, log_linker()));
    const auto step = store.get_func("step", step_type);
    ASSERT_TRUE(step);
    EXPECT_EQ(store.tier(), jit::Tier::Baseline);

    for (int k = 1; k <= 10; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        // Before the fourth call the hot functions take over; before the
        // seventh $c; before the ninth $big.
        if (k == 4 || k == 7 || k == 9) {
            store.await_compile();
            EXPECT_EQ(store.tier(), jit::Tier::Optimised) << store.background_failure();
        }
        ref.set_fuel(200'000);
        store.set_fuel(200'000);
        wasm::Val a{}, b{};
        const auto ea = ref.call(*ref_step, nullptr, &a);
        const auto eb = store.call(*step, nullptr, &b);
        ASSERT_EQ(ea, eb);
        EXPECT_EQ(ea.has_value(), k == 10);
        if (!ea) {
            EXPECT_EQ(a.i32, b.i32);
        }
        // Not one unit apart: the baseline's counters of calls and loops cost nothing.
        EXPECT_EQ(ref.fuel(), store.fuel());
        const auto ma = ref.memory(), mb = store.memory();
        ASSERT_TRUE(ma && mb);
        ASSERT_EQ(ma->size, mb->size);
        EXPECT_TRUE(std::equal(ma->data, ma->data + ma->size, mb->data));
        EXPECT_EQ(ref_calls, calls);
    }
    // Nothing was refused on the way: every function the calls reached runs optimised.
    EXPECT_EQ(store.background_failure(), "");
}

// --- a compiler that cannot be trusted ------------------------------------------

struct Misbehaviour {
    const char* mode;
    const char* reason;  // what the plugin's line says after "sin código optimizado: "
};

class UntrustedCompiler : public ::testing::TestWithParam<Misbehaviour> {};

TEST_P(UntrustedCompiler, LeavesThePluginOnTheBaselineWithItsReason) {
    setenv("QV_FAKE_COMPILER", GetParam().mode, 1);
    setenv("QV_FAKE_COMPILER_FUNCTIONS", "3", 1);
    d::CompileService::Settings s = service().settings();
    s.program = QV_FAKE_COMPILER_PATH;
    // The fake that hangs uses no processor time at all; the others, on a
    // busy machine, may wait longer than that for theirs.
    if (std::string(GetParam().mode) == "hang") s.idle_seconds = 1;
    service().configure(s);
    engine_core::log::Capture log;
    Plugin p(wb::many_functions(3, 20).encode());
    settle(p.host);
    EXPECT_EQ(p.store().tier(), jit::Tier::Baseline);
    const std::string line = std::string("plugin 'p': sin código optimizado: ") + GetParam().reason;
    EXPECT_TRUE(log.contains(line)) << ::testing::PrintToString(log.lines());
    qv_test::Frame frame;
    frame.run(p.host);
    EXPECT_FALSE(p.host.plugins[0].disabled);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UntrustedCompiler,
    ::testing::Values(Misbehaviour{"hang", "the compile process did not answer"},
                      Misbehaviour{"crash", "the compile process ended with signal 6 (SIGABRT)"},
                      Misbehaviour{"exit", "the compile process exited with status 0"},
                      Misbehaviour{"garbage", "the compile process answered nonsense"},
                      Misbehaviour{"bad-reloc", "its code was refused: relocation 0 is outside its section"},
                      Misbehaviour{"far-entry", "its code was refused: function 0 starts outside the code"}),
    [](const auto& info) {
        std::string name = info.param.mode;
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

// A compile process that keeps failing is started again a few times, then
// no more: the modules that come later stay on the baseline, and say why.
TEST(CompileProcess, ACrashingCompilerIsStartedAgainAFewTimesAtMost) {
    setenv("QV_FAKE_COMPILER", "crash", 1);
    setenv("QV_FAKE_COMPILER_FUNCTIONS", "3", 1);
    d::CompileService::Settings s = service().settings();
    s.program = QV_FAKE_COMPILER_PATH;
    s.restarts = 2;
    service().configure(s);
    engine_core::log::Capture log;
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        Plugin p(wb::many_functions(3, 20).encode());
        // The child that reads this module, before it is asked for code.
        EXPECT_TRUE(eventually([&] { return service().idle(); }));
        children.push_back(service().child());
        settle(p.host);
        EXPECT_EQ(p.store().tier(), jit::Tier::Baseline);
        EXPECT_FALSE(p.host.plugins[0].disabled);
    }
    const std::string crashed = "plugin 'p': sin código optimizado: the compile process ended with signal 6 (SIGABRT)";
    const std::string refused = "plugin 'p': sin código optimizado: the compile process failed too often to be started again";
    std::size_t crashes = 0, refusals = 0;
    for (const auto& line : log.lines()) {
        crashes += line.find(crashed) != std::string::npos;
        refusals += line.find(refused) != std::string::npos;
    }
    // The first child and two more crashed; none was started for the last module.
    EXPECT_EQ(crashes, 3u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(refusals, 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(children[3], -1);
    for (int i = 0; i < 3; ++i) EXPECT_GT(children[i], 0) << i;
    EXPECT_EQ(service().child(), -1);
}

// --- the checks of the code it is sent ---------------------------------------------

// One function which, called as the table calls it, stores 42 in its first
// slot and then calls memset through the runtime's symbols to clear the low
// byte of the slot below: ready to run.
d::CodeImage good_image() {
    d::CodeImage image;
    image.frame_bytes = 64;
    d::CodeImage::Section code;
    code.align = 16;
    code.bytes = {
        0x48, 0xC7, 0x01, 0x2A, 0x00, 0x00, 0x00,  // mov qword [rcx], 42
        0x48, 0x8D, 0x79, 0xF8,                    // lea rdi, [rcx - 8]
        0x31, 0xF6,                                // xor esi, esi
        0xBA, 0x01, 0x00, 0x00, 0x00,              // mov edx, 1
        0xE9, 0x00, 0x00, 0x00, 0x00,              // jmp memset
    };
    image.sections.push_back(code);
    d::CodeImage::Section data;
    data.kind = d::CodeImage::SectionKind::ReadOnly;
    data.align = 8;
    data.bytes.assign(16, 0);
    image.sections.push_back(data);
    d::CodeImage::Reloc call;
    call.section = 0;
    call.offset = 19;
    call.kind = d::CodeImage::RelocKind::Rel32;
    call.to_symbol = true;
    call.target = *d::runtime_symbol("memset");
    call.addend = -4;
    image.relocs.push_back(call);
    // The data's first slot holds the code's address.
    d::CodeImage::Reloc slot;
    slot.section = 1;
    slot.offset = 0;
    slot.kind = d::CodeImage::RelocKind::Abs64;
    slot.target = 0;
    image.relocs.push_back(slot);
    image.functions = {d::CodeImage::Location{0, 0}};
    return image;
}

TEST(CodeLoader, AGoodImageRuns) {
    std::unique_ptr<d::CompiledCode> code;
    ASSERT_EQ(d::load_image(good_image(), 1, {0}, &code), std::nullopt);
    std::uint64_t slots[2] = {0xFFFF, 0};
    reinterpret_cast<d::TableFn>(code->function(0))(nullptr, 0, 1, &slots[1], 0);
    EXPECT_EQ(slots[1], 42u);
    EXPECT_EQ(slots[0], 0xFF00u);
}

struct Fault {
    const char* name;
    void (*apply)(d::CodeImage&);
    const char* reason;
};

class CodeLoaderRefuses : public ::testing::TestWithParam<Fault> {};

TEST_P(CodeLoaderRefuses, AnImageWithOneFault) {
    d::CodeImage image = good_image();
    GetParam().apply(image);
    std::unique_ptr<d::CompiledCode> code;
    const auto why = d::load_image(image, 1, {0}, &code);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, GetParam().reason);
    EXPECT_EQ(code, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CodeLoaderRefuses,
    ::testing::Values(
        Fault{"place_past_its_section", [](d::CodeImage& i) { i.relocs[0].offset = 21; },
              "relocation 0 is outside its section"},
        Fault{"place_in_no_section", [](d::CodeImage& i) { i.relocs[0].section = 7; },
              "relocation 0 is outside its section"},
        Fault{"unlisted_symbol", [](d::CodeImage& i) { i.relocs[0].target = d::kRuntimeSymbolCount; },
              "relocation 0 names no symbol of the runtime"},
        Fault{"beside_its_symbol", [](d::CodeImage& i) { i.relocs[0].addend = 4096; },
              "relocation 0 points beside its symbol"},
        Fault{"outside_the_image",
              [](d::CodeImage& i) { i.relocs[1].addend = std::int64_t{1} << 40; },
              "relocation 1 points outside the image"},
        Fault{"below_the_image", [](d::CodeImage& i) { i.relocs[1].addend = -(std::int64_t{1} << 20); },
              "relocation 1 points outside the image"},
        Fault{"no_such_section", [](d::CodeImage& i) { i.relocs[1].target = 2; },
              "relocation 1 names no section of the image"},
        Fault{"slot_into_the_code",
              [](d::CodeImage& i) { i.relocs[1].kind = d::CodeImage::RelocKind::GotRel32; },
              "relocation 1 reads the code through a slot"},
        Fault{"function_in_data", [](d::CodeImage& i) { i.functions[0] = d::CodeImage::Location{1, 0}; },
              "function 0 starts outside the code"},
        Fault{"function_past_the_code", [](d::CodeImage& i) { i.functions[0] = d::CodeImage::Location{0, 23}; },
              "function 0 starts outside the code"},
        Fault{"function_missing", [](d::CodeImage& i) { i.functions[0].reset(); }, "function 0 is missing"},
        Fault{"functions_of_another_module", [](d::CodeImage& i) { i.functions.push_back(i.functions[0]); },
              "its functions do not match the module's"},
        Fault{"alignment_beyond_a_page", [](d::CodeImage& i) { i.sections[1].align = 8192; },
              "section 1 has an alignment of 8192"},
        Fault{"alignment_not_a_power_of_two", [](d::CodeImage& i) { i.sections[0].align = 24; },
              "section 0 has an alignment of 24"},
        Fault{"frames_beyond_the_stack", [](d::CodeImage& i) { i.frame_bytes = std::uint64_t{1} << 40; },
              "its frames of 1099511627776 bytes are beyond the compiled stack"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodeImage, EncodingRoundTripsAndTruncationsAreRefused) {
    const d::CodeImage image = good_image();
    std::vector<std::uint8_t> bytes;
    d::encode_image(image, bytes);
    d::CodeImage back;
    ASSERT_EQ(d::decode_image(bytes.data(), bytes.size(), &back), std::nullopt);
    std::vector<std::uint8_t> again;
    d::encode_image(back, again);
    EXPECT_EQ(again, bytes);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_TRUE(d::decode_image(bytes.data(), n, &back).has_value()) << n;
    }
    bytes.push_back(0);
    EXPECT_EQ(d::decode_image(bytes.data(), bytes.size(), &back), std::string("bytes after the image"));
}

}  // namespace
