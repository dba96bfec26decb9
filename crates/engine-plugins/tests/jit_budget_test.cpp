// What a hostile module can make the compiler do: however deep it nests,
// however large its functions, blocks or module, the compiler neither
// crashes nor takes memory or time without bound. Past a budget a module
// stays on the interpreter and says why; a compile that is no longer wanted
// ends at once; moving to compiled code leaves no second copy of memory or
// tables behind. The modules are made here, in the binary format.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/wasm.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "test_support.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
namespace jit = engine_plugins::wasm::jit;
namespace wb = qv_test::wasm_bin;
using wb::Bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Memory of this process in MiB, from the kernel's accounting.
std::uint64_t status_mib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) / 1024;
    }
    return 0;
}
std::uint64_t rss_mib() { return status_mib("VmRSS:"); }
std::uint64_t peak_mib() { return status_mib("VmHWM:"); }
// From here on the peak counts anew.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Memory is measured in a process of its own, started afresh for the one
// check: in a process that ran other tests, freed memory the allocator kept
// would hide what a step takes. `check` returns what failed, or nothing.
void in_fresh_process(const std::function<std::string()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failure = check();
            if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
            std::fflush(stderr);
            std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- module shapes -----------------------------------------------------------

wb::Module one_function(Bytes body, std::uint32_t locals = 0) {
    wb::Module m;
    m.funcs.push_back(wb::Func{0, locals, std::move(body)});
    m.exports.emplace_back("update", 0);
    return m;
}

Bytes nested(std::uint32_t n, void (*open)(Bytes&)) {
    Bytes b;
    for (std::uint32_t i = 0; i < n; ++i) open(b);
    for (std::uint32_t i = 0; i < n; ++i) wb::end(b);
    return b;
}

// A table of n targets into n nested blocks.
Bytes table_into_blocks(std::uint32_t n) {
    Bytes b;
    for (std::uint32_t i = 0; i < n; ++i) wb::block_void(b);
    wb::i32_const(b, 0);
    b.push_back(0x0E);
    wb::uleb(b, n);
    for (std::uint32_t i = 0; i < n; ++i) wb::uleb(b, i);
    wb::uleb(b, 0);
    for (std::uint32_t i = 0; i < n; ++i) wb::end(b);
    return b;
}

// `depth` ifs inside each other, each taking and giving `values` i32s.
wb::Module nested_multivalue_ifs(std::uint32_t depth, std::uint32_t values) {
    Bytes b;
    for (std::uint32_t i = 0; i < values; ++i) wb::i32_const(b, 1);
    for (std::uint32_t i = 0; i < depth; ++i) {
        wb::i32_const(b, 1);
        wb::if_type(b, 1);
    }
    for (std::uint32_t i = 0; i < depth; ++i) wb::end(b);
    for (std::uint32_t i = 0; i < values; ++i) b.push_back(0x1A);  // drop
    wb::Module m = one_function(std::move(b));
    m.types.push_back({std::vector<std::uint8_t>(values, wb::I32), std::vector<std::uint8_t>(values, wb::I32)});
    return m;
}

// A state machine: a loop around a table into `states` blocks, each state
// updating two of `locals` locals; "run" goes round `rounds` times and
// returns a sum of what the states computed.
wb::Module state_machine(std::uint32_t states, std::uint32_t locals, std::int32_t rounds) {
    // Locals: 0 the state, 1 the rounds left, 2 the sum, 3.. the machine's own.
    Bytes b;
    wb::i32_const(b, rounds);
    wb::local_set(b, 1);
    wb::block_void(b);  // exit
    wb::loop_void(b);
    wb::local_get(b, 1);
    wb::i32_const(b, 1);
    b.push_back(0x6B);  // i32.sub
    b.insert(b.end(), {0x22, 0x01});  // local.tee 1
    b.push_back(0x45);  // i32.eqz
    b.insert(b.end(), {0x0D, 0x01});  // br_if exit
    for (std::uint32_t i = 0; i < states; ++i) wb::block_void(b);
    wb::local_get(b, 0);
    b.push_back(0x0E);
    wb::uleb(b, states);
    for (std::uint32_t i = 0; i < states; ++i) wb::uleb(b, i);
    wb::uleb(b, states - 1);
    for (std::uint32_t i = 0; i < states; ++i) {
        wb::end(b);
        const std::uint32_t mine = 3 + i % locals, other = 3 + (i * 7) % locals;
        wb::local_get(b, other);
        wb::i32_const(b, static_cast<std::int32_t>(i));
        b.push_back(0x6A);  // i32.add
        wb::local_set(b, mine);
        wb::local_get(b, 2);
        wb::local_get(b, mine);
        b.push_back(0x6A);
        wb::local_set(b, 2);
        wb::local_get(b, 0);
        wb::i32_const(b, 1);
        b.push_back(0x6A);
        wb::i32_const(b, static_cast<std::int32_t>(states));
        b.push_back(0x70);  // i32.rem_u
        wb::local_set(b, 0);
        wb::br(b, states - 1 - i);
    }
    wb::end(b);  // loop
    wb::end(b);  // exit
    wb::local_get(b, 2);
    wb::Module m;
    m.types.push_back({{}, {wb::I32}});
    m.funcs.push_back(wb::Func{1, 3 + locals, std::move(b)});
    m.exports.emplace_back("run", 0);
    return m;
}

// --- what the compiler makes of them -----------------------------------------

struct Shape {
    const char* name;
    std::function<Bytes()> make;
    // Empty when the module must compile; else what the reason must say.
    const char* refused_for;
};

class CompilerBudgets : public ::testing::TestWithParam<Shape> {};

TEST_P(CompilerBudgets, ModulesPastABudgetStayOnTheInterpreterAndOthersCompileInBoundedMemory) {
    const Shape& shape = GetParam();
    in_fresh_process([&]() -> std::string {
        const Bytes bytes = shape.make();
        jit::Engine engine(wasm::Config{true});
        jit::Module module;
        const std::uint64_t before = rss_mib();
        if (auto err = engine.compile(bytes.data(), bytes.size(), &module)) return "refused: " + *err;
        const std::uint64_t used = peak_mib() - before;
        if (*shape.refused_for) {
            if (module.compiled()) return "compiled, though past a budget";
            if (module.fallback_reason().find(shape.refused_for) == std::string::npos) {
                return "left to the interpreter for another reason: " + module.fallback_reason();
            }
        } else if (!module.compiled()) {
            return "not compiled: " + module.fallback_reason();
        }
        // Before the budgets, the worst of these took tens of gigabytes.
        if (!kSanitized && used > 400) return "the compile took " + std::to_string(used) + " MiB";
        // Whatever it was, the module still runs, on one engine or the other.
        jit::Store store(engine, nullptr);
        store.set_fuel(10'000'000);
        if (auto err = store.instantiate(module, wasm::Linker())) return "not instantiated: " + *err;
        return {};
    });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CompilerBudgets,
    ::testing::Values(
        Shape{"blocks_10000_deep", [] { return one_function(nested(10000, wb::block_void)).encode(); }, ""},
        Shape{"blocks_30000_deep", [] { return one_function(nested(30000, wb::block_void)).encode(); },
              "function 0 nests blocks deeper than the compiler's limit of 10000"},
        Shape{"loops_100000_deep", [] { return one_function(nested(100000, wb::loop_void)).encode(); },
              "nests blocks deeper"},
        Shape{"table_into_20000_blocks", [] { return one_function(table_into_blocks(20000)).encode(); },
              "nests blocks deeper"},
        Shape{"multivalue_ifs_20000_deep", [] { return nested_multivalue_ifs(20000, 2).encode(); },
              "nests blocks deeper"},
        Shape{"multivalue_ifs_5000_by_64", [] { return nested_multivalue_ifs(5000, 64).encode(); }, ""},
        Shape{"multivalue_ifs_10000_by_16", [] { return nested_multivalue_ifs(10000, 16).encode(); }, ""},
        Shape{"multivalue_ifs_2000_by_256", [] { return nested_multivalue_ifs(2000, 256).encode(); },
              "carries 1024000 values by branches, more than the compiler's limit of 1000000"},
        Shape{"state_machine_3000_states_4096_locals", [] { return state_machine(3000, 4093, 5).encode(); }, ""},
        Shape{"straight_line_1000000_operators",
              [] {
                  wb::Module m = one_function(wb::memory_traffic(1000000));
                  m.memory = true;
                  m.memory_pages = 1;
                  return m.encode();
              },
              "function 0 has more operators than the compiler's limit of 100000"},
        Shape{"module_of_2100000_operators", [] { return wb::many_functions(1050, 2000).encode(); },
              "the module has more operators than the compiler's limit of 2000000"}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// A shape the optimiser would take tens of seconds over compiles quickly,
// and computes what the interpreter does.
TEST(CompilerBudgets, AStateMachineWithThousandsOfLocalsRunsAsOnTheInterpreter) {
    const Bytes bytes = state_machine(3000, 4093, 20000).encode();
    wasm::Engine ref_engine{wasm::Config{true}};
    wasm::Module ref_module;
    ASSERT_FALSE(ref_engine.compile(bytes.data(), bytes.size(), &ref_module));
    wasm::Store ref(ref_engine, nullptr);
    ref.set_fuel(100'000'000);
    ASSERT_FALSE(ref.instantiate(ref_module, wasm::Linker()));

    {
        // Too many locals set across too many joins for the optimiser.
        jit::Engine engine(wasm::Config{true}, jit::Tier::Optimised);
        jit::Module module;
        ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
        EXPECT_FALSE(module.compiled());
        EXPECT_EQ(module.fallback_reason(), "the module is beyond what the optimiser takes in bounded time");
    }
    for (jit::Tier tier : {jit::Tier::Baseline, jit::Tier::Quick, jit::Tier::BySize}) {
        jit::Engine engine(wasm::Config{true}, tier);
        jit::Module module;
        ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
        ASSERT_TRUE(module.compiled()) << module.fallback_reason();
        EXPECT_TRUE(module.quick_tier());
        jit::Store store(engine, nullptr);
        store.set_fuel(100'000'000);
        ASSERT_FALSE(store.instantiate(module, wasm::Linker()));
        const wasm::FuncType type{{}, {wasm::ValType::I32}};
        wasm::Val a{}, b{};
        ref.set_fuel(100'000'000);
        ASSERT_FALSE(ref.call(*ref.get_func("run", type), nullptr, &a));
        ASSERT_FALSE(store.call(*store.get_func("run", type), nullptr, &b));
        EXPECT_EQ(a.i32, b.i32);
        EXPECT_EQ(ref.fuel(), store.fuel());
    }
}

// --- moving to compiled code ---------------------------------------------------

// The interpreter holds a whole copy of memory and tables; once the instance
// has moved, that copy is gone and the compiled one holds only what the
// guest wrote, so the peak stays near the interpreter's own.
struct Holding {
    const char* name;
    std::function<wb::Module()> make;
    std::uint64_t interpreter_mib;  // what the interpreter's copy takes at least
};

class TierUpMemory : public ::testing::TestWithParam<Holding> {};

TEST_P(TierUpMemory, MovingToCompiledCodeLeavesNoSecondCopyBehind) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for itself";
    const Holding& holding = GetParam();
    in_fresh_process([&]() -> std::string {
        const Bytes bytes = holding.make().encode();
        jit::Engine engine(wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Compiled,
                           jit::Compilation::InBackground);
        jit::Module module;
        if (auto err = engine.compile(bytes.data(), bytes.size(), &module)) return *err;
        const std::uint64_t before = rss_mib();
        jit::Store store(engine, nullptr);
        store.set_fuel(1000);
        if (auto err = store.instantiate(module, wasm::Linker())) return *err;
        const std::uint64_t on_interpreter = rss_mib();
        if (on_interpreter < before + holding.interpreter_mib) {
            return "the interpreter took only " + std::to_string(on_interpreter - before) + " MiB";
        }
        reset_peak();
        if (!store.finish_compiling()) return "not compiled: " + module.fallback_reason();
        if (peak_mib() > on_interpreter + 64) {
            return "moving peaked at " + std::to_string(peak_mib() - on_interpreter) + " MiB above the interpreter";
        }
        if (rss_mib() > before + 64) return "compiled, it holds " + std::to_string(rss_mib() - before) + " MiB";
        if (auto mem = store.memory()) {
            if (mem->size != 16384ull << 16 || mem->data[(1u << 20) + 4095] != 0x5A) return "memory not moved";
        }
        return {};
    });
}

INSTANTIATE_TEST_SUITE_P(
    Holdings, TierUpMemory,
    ::testing::Values(Holding{"memory_of_1_GiB",
                              [] {
                                  wb::Module m = one_function({});
                                  m.memory = true;
                                  m.memory_pages = 16384;
                                  m.export_memory = true;
                                  m.data.emplace_back(1u << 20, Bytes(4096, 0x5A));
                                  return m;
                              },
                              1000},
                      Holding{"100_tables_of_1000000_elements",
                              [] {
                                  wb::Module m = one_function({});
                                  m.tables.assign(100, 1000000);
                                  return m;
                              },
                              700}),
    [](const ::testing::TestParamInfo<Holding>& info) { return std::string(info.param.name); });

// A frame of 99,990 values calling itself, as a 200 KB plugin may be: the
// value stack's bound ends it after eleven frames on every tier, with the
// interpreter's text and fuel, so its frames commit some megabytes of stack
// and not the 1,000 frames' worth that the depth alone would allow; and what
// they commit is given back once the call is over. Three such plugins in one
// process, one call each.
Bytes deep_frame_body() {
    Bytes b;
    for (int i = 0; i < 99990; ++i) wb::i32_const(b, 1);
    b.insert(b.end(), {0x10, 0x00, 0x00});  // call 0, unreachable
    return b;
}

class StackMemory : public ::testing::TestWithParam<jit::Tier> {};

TEST_P(StackMemory, DeepFramesStopAtTheValueStackBoundAndGiveTheirStackBack) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for itself";
    const jit::Tier tier = GetParam();
    in_fresh_process([&]() -> std::string {
        const Bytes bytes = one_function(deep_frame_body()).encode();
        constexpr std::uint64_t kFuel = 100'000'000;
        auto call_update = [&](jit::Store& store) {
            store.set_fuel(kFuel);
            auto f = store.get_func("update", {});
            return f ? store.call(*f).value_or("ok") : std::string("no update");
        };
        const jit::Engine interp(wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Interpreter);
        jit::Module ref_module;
        if (auto err = interp.compile(bytes.data(), bytes.size(), &ref_module)) return *err;
        jit::Store ref(interp, nullptr);
        if (auto err = ref.instantiate(ref_module, wasm::Linker())) return *err;
        const std::string ref_text = call_update(ref);
        if (ref_text != "trap in \"update\": call stack exhausted") return "the interpreter: " + ref_text;

        const jit::Engine engine(wasm::Config{true}, tier);
        std::vector<jit::Module> modules(3);
        std::vector<std::unique_ptr<jit::Store>> stores;
        for (jit::Module& m : modules) {
            if (auto err = engine.compile(bytes.data(), bytes.size(), &m)) return *err;
            stores.push_back(std::make_unique<jit::Store>(engine, nullptr));
            stores.back()->set_fuel(kFuel);
            if (auto err = stores.back()->instantiate(m, wasm::Linker())) return *err;
            if (!stores.back()->compiled()) return "not compiled: " + m.fallback_reason();
        }
        const std::uint64_t before = rss_mib();
        reset_peak();
        for (auto& store : stores) {
            const std::string text = call_update(*store);
            if (text != ref_text) return "ends with " + text;
            if (store->fuel() != ref.fuel()) {
                return "leaves " + std::to_string(store->fuel()) + " fuel, the interpreter " + std::to_string(ref.fuel());
            }
        }
        const std::uint64_t peak = peak_mib(), settled = rss_mib();
        if (peak > before + 48) return "the calls peaked at " + std::to_string(peak - before) + " MiB above the start";
        if (settled > before + 4) return "after the calls " + std::to_string(settled - before) + " MiB stay committed";
        return {};
    });
}

INSTANTIATE_TEST_SUITE_P(Tiers, StackMemory, ::testing::Values(jit::Tier::Baseline, jit::Tier::Quick),
                         [](const ::testing::TestParamInfo<jit::Tier>& info) {
                             return std::string(info.param == jit::Tier::Baseline ? "baseline" : "quick");
                         });

}  // namespace
