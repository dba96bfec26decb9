// The compiling engine against the interpreter, which stays the reference:
// for each module, at the budget a call needs, one unit less and budgets in
// between, both must end the same way (result, error line, fuel left), with
// the same host calls made and the same bytes in memory.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_plugins/wasm.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "random_module.hpp"
#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
namespace jit = engine_plugins::wasm::jit;

// What the host functions saw: the sequence of calls and their arguments.
struct Trace {
    std::vector<std::int64_t> calls;
};

void host_log(wasm::Caller& caller, const wasm::Val* args, wasm::Val*) {
    static_cast<Trace*>(caller.data())->calls.push_back(args[0].i32);
}

// Sums `len` bytes at `ptr`, charging for the bytes read as host functions do.
void host_sum(wasm::Caller& caller, const wasm::Val* args, wasm::Val* results) {
    auto* trace = static_cast<Trace*>(caller.data());
    const auto ptr = static_cast<std::uint32_t>(args[0].i32);
    const auto len = static_cast<std::uint32_t>(args[1].i32);
    trace->calls.push_back(-1000 - static_cast<std::int64_t>(len));
    results[0].i32 = -1;
    if (!caller.consume_fuel(wasm::fuel_for_bytes(len))) return;
    const auto& mem = caller.memory();
    if (!mem || std::uint64_t{ptr} + len > mem->size) return;
    std::int32_t sum = 0;
    for (std::uint32_t i = 0; i < len; ++i) sum += mem->data[ptr + i];
    results[0].i32 = sum;
}

const wasm::Linker& linker() {
    static const wasm::Linker l = [] {
        wasm::Linker l;
        l.define("env", "log", {{wasm::ValType::I32}, {}}, host_log);
        l.define("env", "sum", {{wasm::ValType::I32, wasm::ValType::I32}, {wasm::ValType::I32}}, host_sum);
        return l;
    }();
    return l;
}

struct Outcome {
    wasm::Error error;
    std::int32_t result = 0;
    std::uint64_t fuel = 0;
    std::uint64_t memory_hash = 0;
    std::vector<std::uint8_t> memory;  // kept to tell where two differ (g_keep_memory)
    std::vector<std::int64_t> calls;
    std::optional<jit::Tier> tier;  // of the compiled code that ran
};

std::uint64_t hash(const std::optional<wasm::MemoryView>& m) {
    if (!m) return 0;
    // Only the small memories of the cases here are read byte by byte.
    if (m->size > (64u << 20)) return m->size;
    // Page by page: a page of zeros (most of a memory, mostly) counts by
    // its place alone; the others in four lanes, which run side by side.
    constexpr std::uint64_t kPage = 4096, kMul = 0x100000001b3ull;
    std::uint64_t h = 1469598103934665603ull ^ m->size;
    for (std::uint64_t at = 0; at < m->size; at += kPage) {
        const std::uint64_t n = std::min(kPage, m->size - at);
        const std::uint8_t* p = m->data + at;
        std::uint64_t words[kPage / 8] = {};
        std::memcpy(words, p, n);
        std::uint64_t any = 0;
        for (std::uint64_t w : words) any |= w;
        if (any == 0) continue;
        std::uint64_t lanes[4] = {h ^ at, h + 1, h + 2, h + 3};
        for (std::uint64_t i = 0; i < kPage / 8; i += 4) {
            for (int k = 0; k < 4; ++k) lanes[k] = ((lanes[k] ^ words[i + k]) * kMul) ^ (lanes[k] >> 29);
        }
        for (std::uint64_t l : lanes) h = ((h ^ l) * kMul) ^ (h >> 31);
    }
    return h;
}

// Whether runs keep a copy of the memory, to tell where two differ: only
// when a difference is being explained.
bool g_keep_memory = false;

// The last module compiled per engine kind and tier: runs at many budgets,
// and of many exports on every tier, share one compilation per tier.
template <typename ModuleT>
struct LastCompiled {
    std::vector<std::uint8_t> bytes;
    int key = -1;
    ModuleT module;
    wasm::Error error;
};

template <typename EngineT, typename StoreT, typename ModuleT>
Outcome run(const EngineT& engine, int key, const std::vector<std::uint8_t>& bytes, const char* func, bool returns,
            std::uint64_t budget, bool* compiled = nullptr) {
    static LastCompiled<ModuleT> per_key[8];
    LastCompiled<ModuleT>& last = per_key[key & 7];
    if (last.key != key || last.bytes != bytes) {
        last.bytes = bytes;
        last.key = key;
        last.module = ModuleT();
        last.error = engine.compile(bytes.data(), bytes.size(), &last.module);
    }
    const ModuleT& module = last.module;
    Outcome o;
    if (last.error) {
        o.error = "compile: " + *last.error;
        return o;
    }
    Trace trace;
    StoreT store(engine, &trace);
    store.set_fuel(budget);
    if (auto err = store.instantiate(module, linker())) {
        o.error = "instantiate: " + *err;
    } else {
        wasm::FuncType type{{}, {}};
        if (returns) type.results.push_back(wasm::ValType::I32);
        auto f = store.get_func(func, type);
        if (!f) {
            o.error = "no export";
        } else {
            wasm::Val result{};
            o.error = store.call(*f, nullptr, &result);
            o.result = o.error ? 0 : result.i32;
        }
    }
    if constexpr (std::is_same_v<StoreT, jit::Store>) {
        if (compiled) *compiled = store.compiled();
        o.tier = store.tier();
    }
    o.fuel = store.fuel();
    o.memory_hash = hash(store.memory());
    if (auto m = store.memory(); g_keep_memory && m && m->size <= (64u << 20)) o.memory.assign(m->data, m->data + m->size);
    o.calls = trace.calls;
    return o;
}

Outcome run_interp(const std::vector<std::uint8_t>& b, const char* f, bool r, std::uint64_t budget) {
    const wasm::Engine engine{wasm::Config{true}};
    return run<wasm::Engine, wasm::Store, wasm::Module>(engine, 0, b, f, r, budget);
}
Outcome run_jit(const std::vector<std::uint8_t>& b, const char* f, bool r, std::uint64_t budget, bool* compiled,
                jit::Tier tier = jit::Tier::BySize) {
    const jit::Engine engine{wasm::Config{true}, tier};
    return run<jit::Engine, jit::Store, jit::Module>(engine, static_cast<int>(tier), b, f, r, budget, compiled);
}

// What tells `b` from `a`, the reference; empty when they ended alike.
std::string difference(const Outcome& a, const Outcome& b) {
    if (a.error.value_or("ok") != b.error.value_or("ok")) {
        return "ends with \"" + b.error.value_or("ok") + "\", the interpreter with \"" + a.error.value_or("ok") + "\"";
    }
    if (a.result != b.result) {
        return "returns " + std::to_string(b.result) + ", the interpreter " + std::to_string(a.result);
    }
    if (a.fuel != b.fuel) return "leaves " + std::to_string(b.fuel) + " fuel, the interpreter " + std::to_string(a.fuel);
    if (a.calls != b.calls) {
        std::size_t i = 0;
        while (i < a.calls.size() && i < b.calls.size() && a.calls[i] == b.calls[i]) ++i;
        return "host calls differ from call " + std::to_string(i) + " on (" + std::to_string(b.calls.size()) +
               " made, the interpreter " + std::to_string(a.calls.size()) + ")";
    }
    if (a.memory_hash != b.memory_hash) {
        for (std::size_t i = 0; i < a.memory.size() && i < b.memory.size(); ++i) {
            if (a.memory[i] != b.memory[i]) {
                return "memory differs first at byte " + std::to_string(i) + ": " + std::to_string(b.memory[i]) +
                       ", the interpreter " + std::to_string(a.memory[i]);
            }
        }
        return "memory differs";
    }
    return "";
}

const char* tier_name(jit::Tier tier) {
    switch (tier) {
        case jit::Tier::Baseline: return "baseline";
        case jit::Tier::Quick: return "quick";
        case jit::Tier::Optimised: return "optimised";
        case jit::Tier::BySize: break;
    }
    return "by size";
}

constexpr jit::Tier kTiers[] = {jit::Tier::Baseline, jit::Tier::Quick, jit::Tier::Optimised};

// Runs compared against the interpreter, for the totals a campaign reports.
std::uint64_t g_budget_runs = 0;

// The budgets a call is run at: the full budget, the exact budget the call
// used, one unit less and one more, 0 and 1, and fixed-seed random budgets
// below; with the interpreter's outcome at each, worked out once for all
// tiers.
struct BudgetPlan {
    std::vector<std::uint64_t> budgets;
    std::vector<Outcome> refs;
    std::string error;  // the module could not be compiled
};

BudgetPlan plan_budgets(const std::vector<std::uint8_t>& bytes, const char* func, bool returns, std::uint64_t full,
                        int random_budgets = 24) {
    BudgetPlan p;
    const Outcome ref = run_interp(bytes, func, returns, full);
    if (ref.error.value_or("").rfind("compile: ", 0) == 0) {
        p.error = *ref.error;
        return p;
    }
    const std::uint64_t used = full - ref.fuel;
    p.budgets = {full, used, used ? used - 1 : 0, 0, 1, used + 1};
    std::mt19937_64 rng(1234);
    for (int i = 0; i < random_budgets && used > 2; ++i) p.budgets.push_back(rng() % used);
    p.refs.push_back(ref);
    for (std::size_t i = 1; i < p.budgets.size(); ++i) p.refs.push_back(run_interp(bytes, func, returns, p.budgets[i]));
    return p;
}

// The first budget at which `tier` ends otherwise than the interpreter, and
// how; empty when it never does.
std::string budget_difference(const BudgetPlan& p, const std::vector<std::uint8_t>& bytes, const char* func,
                              bool returns, jit::Tier tier) {
    for (std::size_t i = 0; i < p.budgets.size(); ++i) {
        ++g_budget_runs;
        std::string d = difference(p.refs[i], run_jit(bytes, func, returns, p.budgets[i], nullptr, tier));
        if (d.empty()) continue;
        // Again with the memories kept, to say where they differ.
        g_keep_memory = true;
        d = difference(run_interp(bytes, func, returns, p.budgets[i]),
                       run_jit(bytes, func, returns, p.budgets[i], nullptr, tier));
        g_keep_memory = false;
        return std::string(tier_name(tier)) + " tier at budget " + std::to_string(p.budgets[i]) + " of " +
               std::to_string(p.budgets[0] - p.refs[0].fuel) + ": " + d;
    }
    return "";
}

// Runs at every budget of the plan on every tier, each compiled as expected.
void compare_at_budgets(const std::vector<std::uint8_t>& bytes, const char* func, bool returns, const std::string& name,
                        bool expect_compiled = true, std::uint64_t kFull = 50'000'000) {
    const BudgetPlan plan = plan_budgets(bytes, func, returns, kFull);
    ASSERT_EQ(plan.error, "") << name;
    for (jit::Tier tier : kTiers) {
        const std::string where = name + " (" + tier_name(tier) + " tier)";
        bool compiled = false;
        const Outcome full = run_jit(bytes, func, returns, kFull, &compiled, tier);
        if (compiled != expect_compiled) {
            jit::Engine engine{wasm::Config{true}, tier};
            jit::Module m;
            engine.compile(bytes.data(), bytes.size(), &m);
            ADD_FAILURE() << where << ": compiled " << compiled << ", " << m.fallback_reason();
        }
        if (compiled) {
            EXPECT_EQ(full.tier, tier) << where;
        }
        EXPECT_EQ(budget_difference(plan, bytes, func, returns, tier), "") << where;
    }
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char* name;
    const char* wat;
    bool returns;
    // The budget of the reference run: endless ones use all of it.
    std::uint64_t full = 50'000'000;
};

// Each shows one way a run can end or a kind of work the fuel counts.
const Case kCases[] = {
    {"host_call_then_return", R"((module (import "env" "log" (func $log (param i32)))
        (func (export "run") (result i32) (call $log (i32.const 1)) (i32.const 3))))", true},
    {"loop_without_memory", R"((module
        (func (export "run") (result i32) (local $i i32)
          (loop $l
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 200))))
          (i32.const 40))))", true},
    {"single_load", R"((module (memory 1)
        (func (export "run") (result i32) (i32.load (i32.const 40)))))", true},
    {"stores_and_host_calls_in_a_loop", R"((module
        (import "env" "log" (func $log (param i32)))
        (memory (export "memory") 1)
        (func (export "run") (result i32) (local $i i32)
          (loop $l
            (i32.store (i32.mul (local.get $i) (i32.const 4)) (i32.add (local.get $i) (i32.const 7)))
            (call $log (local.get $i))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 200))))
          (i32.load (i32.const 40)))))", true},
    {"host_reads_memory", R"((module
        (import "env" "sum" (func $sum (param i32 i32) (result i32)))
        (memory (export "memory") 1)
        (func (export "run") (result i32) (local $i i32) (local $acc i32)
          (memory.fill (i32.const 0) (i32.const 3) (i32.const 4096))
          (loop $l
            (local.set $acc (i32.add (local.get $acc) (call $sum (local.get $i) (i32.const 1000))))
            (i32.store8 (local.get $i) (i32.const 9))
            (local.set $i (i32.add (local.get $i) (i32.const 100)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3000))))
          (local.get $acc))))", true},
    {"recursion", R"((module
        (func $fib (param $n i32) (result i32)
          (if (result i32) (i32.lt_u (local.get $n) (i32.const 2))
            (then (local.get $n))
            (else (i32.add (call $fib (i32.sub (local.get $n) (i32.const 1)))
                           (call $fib (i32.sub (local.get $n) (i32.const 2)))))))
        (func (export "run") (result i32) (call $fib (i32.const 15)))))", true},
    {"call_stack_exhausted", R"((module
        (memory (export "memory") 1)
        (func $down (param $n i32) (result i32)
          (i32.store (i32.const 0) (local.get $n))
          (i32.add (i32.const 1) (call $down (i32.add (local.get $n) (i32.const 1)))))
        (func (export "run") (result i32) (call $down (i32.const 0)))))", true},
    {"value_stack_exhausted", R"((module
        (memory (export "memory") 1)
        (func $wide (param $n i32) (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
                                        i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64)
          (i32.store (i32.const 8) (local.get $n))
          (if (i32.lt_u (local.get $n) (i32.const 900)) (then (call $wide (i32.add (local.get $n) (i32.const 1))))))
        (func (export "run") (call $wide (i32.const 0)))))", false},
    {"divide_by_zero_after_stores", R"((module
        (memory (export "memory") 1)
        (global $g (mut i32) (i32.const 5))
        (func (export "run") (result i32) (local $i i32)
          (loop $l
            (i32.store (local.get $i) (local.get $i))
            (global.set $g (i32.sub (global.get $g) (i32.const 1)))
            (local.set $i (i32.add (local.get $i) (i32.const 4)))
            (br_if $l (i32.ne (i32.div_s (i32.const 100) (global.get $g)) (i32.const -100))))
          (local.get $i))))", true},
    {"out_of_bounds_store", R"((module
        (memory (export "memory") 1)
        (func (export "run") (local $i i32)
          (loop $l
            (i32.store offset=8 (local.get $i) (i32.const 0x01020304))
            (local.set $i (i32.add (local.get $i) (i32.const 4096)))
            (br $l)))))", false},
    {"traps_of_conversion_and_unreachable", R"((module
        (memory (export "memory") 1)
        (func (export "run") (result i32) (local $f f32)
          (local.set $f (f32.const 1))
          (block $b (loop $l
            (i32.store (i32.const 0) (i32.trunc_f32_s (local.get $f)))
            (local.set $f (f32.mul (local.get $f) (f32.const 16)))
            (br_if $b (f32.gt (local.get $f) (f32.const 1e30)))
            (br $l)))
          unreachable)))", true},
    {"call_indirect_and_br_table", R"((module
        (memory (export "memory") 1)
        (type $t (func (param i32) (result i32)))
        (table 6 funcref)
        (elem (i32.const 0) $a $b $c)
        (elem (i32.const 4) $wrong)
        (func $a (param i32) (result i32) (i32.add (local.get 0) (i32.const 1)))
        (func $b (param i32) (result i32) (i32.mul (local.get 0) (i32.const 3)))
        (func $c (param i32) (result i32)
          (block $x (block $y (block $z (br_table $x $y $z (i32.and (local.get 0) (i32.const 3))))
            (return (i32.const 10))) (return (i32.const 20))) (i32.const 30))
        (func $wrong (param f32) (result i32) (i32.const 0))
        (func (export "run") (result i32) (local $i i32) (local $acc i32)
          (loop $l
            (local.set $acc (i32.add (local.get $acc)
              (call_indirect (type $t) (local.get $i) (i32.rem_u (local.get $i) (i32.const 3)))))
            (i32.store (i32.const 0) (local.get $acc))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 50))))
          (drop (call_indirect (type $t) (i32.const 0) (select (i32.const 3) (i32.const 4) (i32.gt_u (local.get $acc) (i32.const 9999)))))
          (local.get $acc))))", true},
    {"multi_value_blocks_and_functions", R"((module
        (memory (export "memory") 1)
        (func $divmod (param i32 i32) (result i32 i32)
          (i32.div_u (local.get 0) (local.get 1)) (i32.rem_u (local.get 0) (local.get 1)))
        (func (export "run") (result i32) (local $i i32)
          (i32.const 0)
          (loop $l (param i32) (result i32)
            (call $divmod (i32.add (local.get $i) (i32.const 1000)) (i32.sub (i32.const 10) (local.get $i)))
            (i32.add) (i32.add)
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (i32.store (i32.const 0) (local.get $i))
            (local.get $i) (i32.const 12) (i32.lt_u)
            (if (param i32) (result i32) (then (br $l)))
          )
          (block (param i32) (result i32 i32) (i32.const 7))
          (i32.mul))))", true},
    // Masked addresses: inside the initial memory their checks can go; one
    // bit wider they reach past it and must trap at the first such access.
    {"masked_addresses_inside_the_initial_memory", R"((module
        (memory (export "memory") 1)
        (func (export "run") (result i32) (local $i i32) (local $s i32)
          (loop $l
            (i32.store16 (i32.and (i32.mul (local.get $i) (i32.const 77)) (i32.const 65534)) (local.get $i))
            (local.set $s (i32.add (local.get $s) (i32.load8_u (i32.and (local.get $i) (i32.const 65535)))))
            (i32.store offset=16 (i32.const 65516) (local.get $s))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3000))))
          (local.get $s))))", true},
    {"masked_addresses_past_the_initial_memory", R"((module
        (memory (export "memory") 1 2)
        (func (export "run") (result i32) (local $i i32)
          (loop $l
            (i32.store (i32.and (i32.mul (local.get $i) (i32.const 4093)) (i32.const 131068)) (local.get $i))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3000))))
          (local.get $i))))", true},
    {"masked_addresses_after_memory_grow", R"((module
        (memory (export "memory") 1 2)
        (func (export "run") (result i32) (local $i i32)
          (drop (memory.grow (i32.const 1)))
          (loop $l
            (i32.store (i32.and (i32.mul (local.get $i) (i32.const 4093)) (i32.const 131068)) (local.get $i))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 3000))))
          (i32.load (i32.const 131064)))))", true},
    // The store on one arm does not stand for a check on every pass.
    {"endless_loop_with_a_store_on_one_arm", R"((module
        (memory (export "memory") 1)
        (func (export "run") (local $i i32)
          (loop $l
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (if (i32.eq (local.get $i) (i32.const 5)) (then (i32.store (i32.const 0) (local.get $i))))
            (block $b (br_if $b (i32.ne (local.get $i) (i32.const 7))) (i32.store (i32.const 4) (local.get $i)))
            (br $l)))))", false, 200'000},
    // Calls without loops: 10^5 of them, each level ten calls deep.
    {"call_tree_without_loops", R"((module
        (memory (export "memory") 1)
        (func $leaf (i32.store (i32.const 0) (i32.add (i32.load (i32.const 0)) (i32.const 1))))
        (func $l4 (call $leaf) (call $leaf) (call $leaf) (call $leaf) (call $leaf)
                  (call $leaf) (call $leaf) (call $leaf) (call $leaf) (call $leaf))
        (func $l3 (call $l4) (call $l4) (call $l4) (call $l4) (call $l4) (call $l4) (call $l4) (call $l4) (call $l4) (call $l4))
        (func $l2 (call $l3) (call $l3) (call $l3) (call $l3) (call $l3) (call $l3) (call $l3) (call $l3) (call $l3) (call $l3))
        (func $l1 (call $l2) (call $l2) (call $l2) (call $l2) (call $l2) (call $l2) (call $l2) (call $l2) (call $l2) (call $l2))
        (func (export "run") (result i32)
          (call $l1) (call $l1) (call $l1) (call $l1) (call $l1) (call $l1) (call $l1) (call $l1) (call $l1) (call $l1)
          (i32.load (i32.const 0)))))", true},
    // More results than registers carry back, directly and through a table.
    {"results_beyond_the_registers", R"((module
        (type $quad (func (param i32) (result i64 i64 i32 f64)))
        (table 1 funcref)
        (elem (i32.const 0) $q)
        (func $q (type $quad) (local $a i64) (local $b i64) (local $c i32) (local $d f64)
          (if (i32.lt_u (local.get 0) (i32.const 2))
            (then (return (i64.extend_i32_u (local.get 0)) (i64.const 7) (local.get 0) (f64.const 0.5))))
          (call $q (i32.sub (local.get 0) (i32.const 1)))
          (local.set $d) (local.set $c) (local.set $b) (local.set $a)
          (call_indirect (type $quad) (i32.sub (local.get 0) (i32.const 2)) (i32.const 0))
          (local.set $d (f64.add (local.get $d)))
          (local.set $c (i32.xor (i32.rotl (local.get $c) (i32.const 5))))
          (local.set $b (i64.add (local.get $b)))
          (local.set $a (i64.add (local.get $a)))
          (local.get $a) (local.get $b) (local.get $c) (local.get $d))
        (func (export "run") (result i32) (local $x i32) (local $y f64) (local $b i64)
          (call $q (i32.const 18))
          (local.set $y) (local.set $x) (local.set $b)
          (i32.wrap_i64 (i64.add (local.get $b)))
          (i32.add (local.get $x))
          (i32.add (i32.trunc_f64_u (local.get $y))))))", true},
    {"memory_grow_and_bulk", R"((module
        (memory (export "memory") 1 8)
        (data $d "abcdefgh")
        (func (export "run") (result i32) (local $i i32)
          (loop $l
            (drop (memory.grow (i32.const 1)))
            (memory.fill (i32.mul (local.get $i) (i32.const 1000)) (local.get $i) (i32.const 5000))
            (memory.copy (i32.const 100) (i32.const 3000) (i32.const 700))
            (memory.init $d (i32.mul (local.get $i) (i32.const 8)) (i32.const 0) (i32.const 8))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 10))))
          (memory.size))))", true},
    // Operand stacks deeper than the part the baseline keeps in registers,
    // reads of a local that is set before they are used, more live values
    // than registers, and tees: what its virtual stack must get right.
    {"deep_operand_stacks_and_locals_set_under_reads", R"((module
        (memory (export "memory") 1)
        (func $mix (param $a i32) (param $b i64) (param $x f32) (param $y f64) (result i32)
          (local $t i32) (local $u i64)
          ;; Twenty values, each of a different kind, then folded.
          (local.get $a) (i32.const 7) (i32.add (local.get $a) (i32.const 3)) (local.get $a)
          (local.set $a (i32.mul (local.get $a) (i32.const 5)))  ;; the reads above keep the old value
          (local.get $a) (i32.wrap_i64 (local.get $b)) (i32.trunc_f32_s (local.get $x))
          (i32.trunc_f64_s (local.get $y)) (local.tee $t (i32.const 11)) (local.get $t)
          (i32.wrap_i64 (local.tee $u (i64.add (local.get $b) (i64.const 0x100000001))))
          (i32.wrap_i64 (i64.shr_u (local.get $u) (i64.const 32)))
          (i32.load (i32.const 8)) (i32.const -1) (i32.rotl (local.get $a) (i32.const 3))
          (select (local.get $a) (local.get $t) (local.get $a))
          (i32.reinterpret_f32 (f32.add (local.get $x) (f32.const 0.5)))
          (i32.trunc_f64_s (f64.mul (local.get $y) (f64.const 3)))
          (i32.eqz (local.get $a)) (i32.popcnt (local.get $a))
          (local.set $a (i32.const 99))
          (i32.add) (i32.xor) (i32.add) (i32.sub) (i32.add) (i32.xor) (i32.add) (i32.add) (i32.add)
          (i32.add) (i32.xor) (i32.add) (i32.add) (i32.sub) (i32.add) (i32.add) (i32.add) (i32.add)
          (i32.add) (local.get $a) (i32.add))
        (func $id (param i32) (result i32) (local.get 0))
        ;; Twenty values standing while a call and a branch go by.
        (func $across (param $a i32) (result i32) (local $f f64)
          (local.set $f (f64.convert_i32_s (local.get $a)))
          (local.get $a) (i32.const 1) (i32.add (local.get $a) (local.get $a)) (local.get $a) (i32.const 2)
          (i32.trunc_f64_s (f64.add (local.get $f) (f64.const 0.5))) (local.get $a) (i32.const 3)
          (i32.mul (local.get $a) (i32.const 7)) (local.get $a) (i32.const 4) (local.get $a) (i32.const 5)
          (local.get $a) (i32.const 6) (local.get $a) (i32.const 7) (local.get $a) (i32.const 8)
          (call $id (local.get $a))
          (block $b (result i32) (br_if $b (i32.const 9) (local.get $a)) (drop) (i32.const 10))
          (i32.add) (i32.add) (i32.xor) (i32.add) (i32.add) (i32.sub) (i32.add) (i32.add) (i32.add) (i32.add)
          (i32.add) (i32.xor) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add) (i32.add))
        (func (export "run") (result i32) (local $i i32) (local $s i32)
          (i32.store (i32.const 8) (i32.const 12345))
          (loop $l
            ;; Floats and integers live together, more than either pool holds.
            (local.set $s (i32.add (local.get $s)
              (call $mix (local.get $i) (i64.extend_i32_s (local.get $i))
                         (f32.convert_i32_s (local.get $i)) (f64.convert_i32_u (local.get $i)))))
            (local.set $s (i32.add (local.get $s) (i32.trunc_f64_s
              (f64.add (f64.add (f64.add (f64.convert_i32_s (local.get $i)) (f64.const 1))
                                (f64.add (f64.convert_i32_s (local.get $s)) (f64.const 2)))
                       (f64.add (f64.add (f64.const 3) (f64.const 4))
                                (f64.add (f64.sqrt (f64.const 16)) (f64.min (f64.const -0) (f64.const 0))))))))
            (local.set $s (i32.add (local.get $s) (call $across (local.get $i))))
            (local.set $i (i32.add (local.get $i) (i32.const 1)))
            (br_if $l (i32.lt_u (local.get $i) (i32.const 300))))
          (local.get $s))))", true},
};

class Differential : public ::testing::TestWithParam<Case> {};

TEST_P(Differential, EndsLikeTheInterpreterAtEveryBudget) {
    const Case& c = GetParam();
    compare_at_budgets(text(c.wat), "run", c.returns, c.name, true, c.full);
}

INSTANTIATE_TEST_SUITE_P(Modules, Differential, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DifferentialFrames, LargeFramesRecurseToTheDepthLimitWithoutTouchingTheNativeStack) {
    // 1,000 frames of 3,000 live locals each: far more than a thread's native
    // stack holds, so the depth limit must be what ends it.
    std::string locals;
    std::string uses;
    for (int i = 0; i < 3000; ++i) locals += " i64";
    for (int i = 1; i <= 3000; i += 300) {
        uses += "(local.set " + std::to_string(i) + " (i64.extend_i32_u (local.get 0)))";
    }
    std::string sum = "(i64.const 0)";
    for (int i = 1; i <= 3000; i += 300) sum = "(i64.add " + sum + " (local.get " + std::to_string(i) + "))";
    const std::string wat = "(module (memory (export \"memory\") 1)"
                            "(func $deep (param i32) (result i64) (local" + locals + ")" + uses +
                            "(i32.store (i32.const 0) (local.get 0))"
                            "(i64.add " + sum + " (call $deep (i32.add (local.get 0) (i32.const 1)))))"
                            "(func (export \"run\") (drop (call $deep (i32.const 0)))))";
    compare_at_budgets(text(wat), "run", false, "large frames");
    const Outcome o = run_jit(text(wat), "run", false, 50'000'000, nullptr);
    EXPECT_EQ(o.error.value_or(""), "trap in \"run\": call stack exhausted");
}


TEST(DifferentialPlugins, TheCompiledCPluginEndsLikeTheInterpreter) {
    // clang's output for the test plugin: bulk memory, a stack pointer global.
    const auto bytes = file(std::string(QV_TEST_PLUGIN_BIN) + "/compute.wasm");
    ASSERT_FALSE(bytes.empty());
    jit::Engine engine{wasm::Config{true}};
    jit::Module m;
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &m));
    EXPECT_TRUE(m.compiled()) << m.fallback_reason();
}

// The demo's plugins, clang's output of ordinary C, frame after frame with
// keys held and released: on every tier, and moving from the baseline's code
// to the optimised tier's half-way, each update leaves the plugin's memory
// and fuel exactly as the interpreter does.
TEST(DifferentialPlugins, TheDemoPluginsComputeAlikeOnEveryTier) {
    struct Run {
        const char* name;
        jit::Tier tier;
        wasm::EngineKind kind;
        jit::Compilation when;
        std::optional<jit::Tier> first, last;
    };
    const Run runs[] = {
        {"interpreter", jit::Tier::BySize, wasm::EngineKind::Interpreter, jit::Compilation::AtLoad, std::nullopt,
         std::nullopt},
        {"baseline", jit::Tier::Baseline, wasm::EngineKind::Compiled, jit::Compilation::AtLoad, jit::Tier::Baseline,
         jit::Tier::Baseline},
        {"optimised", jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::AtLoad, jit::Tier::Optimised,
         jit::Tier::Optimised},
        {"tiered", jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered, jit::Tier::Baseline,
         jit::Tier::Optimised},
    };
    using engine_core::input::Key;
    for (const char* path : {QV_DEMO_WORLD_WASM, QV_DEMO_HUD_WASM}) {
        SCOPED_TRACE(path);
        const auto bytes = file(path);
        ASSERT_FALSE(bytes.empty());
        std::vector<std::unique_ptr<engine_plugins::PluginHost>> hosts;
        std::vector<qv_test::Frame> frames(std::size(runs));
        for (const Run& r : runs) {
            auto host = std::make_unique<engine_plugins::PluginHost>();
            host->wasm_engine = jit::Engine(wasm::Config{true}, r.tier, r.kind, r.when);
            host->load_plugin("p", bytes);
            ASSERT_EQ(host->plugins.size(), 1u) << r.name;
            EXPECT_EQ(host->plugins[0].store.runtime().tier(), r.first) << r.name;
            hosts.push_back(std::move(host));
        }
        for (int k = 0; k < 60; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            std::vector<std::uint64_t> memory, fuel;
            for (std::size_t i = 0; i < std::size(runs); ++i) {
                qv_test::Frame& f = frames[i];
                // Walk forward, then turn and walk back, then switch the view.
                f.input.set_key(Key::W, k >= 5 && k < 25);
                f.input.set_key(Key::D, k >= 20 && k < 40);
                f.input.set_key(Key::F, k == 45);
                f.time = 3.5f + 0.25f * static_cast<float>(k);
                if (k == 30 && runs[i].when == jit::Compilation::Tiered) {
                    EXPECT_TRUE(hosts[i]->plugins[0].store.runtime().finish_compiling());
                }
                f.run(*hosts[i]);
                f.input.end_frame();
                auto& store = hosts[i]->plugins[0].store.runtime();
                ASSERT_FALSE(hosts[i]->plugins[0].disabled) << runs[i].name;
                memory.push_back(hash(store.memory()));
                fuel.push_back(store.fuel());
            }
            for (std::size_t i = 1; i < std::size(runs); ++i) {
                EXPECT_EQ(memory[i], memory[0]) << runs[i].name;
                EXPECT_EQ(fuel[i], fuel[0]) << runs[i].name;
            }
        }
        for (std::size_t i = 0; i < std::size(runs); ++i) {
            EXPECT_EQ(hosts[i]->plugins[0].store.runtime().tier(), runs[i].last) << runs[i].name;
        }
    }
}

// What a random module's export is compared by: its budgets on one tier.
struct Probe {
    std::string export_name;
    bool returns = false;
    jit::Tier tier = jit::Tier::Baseline;
};
constexpr std::uint64_t kRandomFuel = 10'000'000;
// Random budgets per export: more modules rather than more budgets each.
constexpr int kRandomBudgets = 8;

std::string probe_difference(const std::vector<std::uint8_t>& bytes, const Probe& p) {
    const BudgetPlan plan = plan_budgets(bytes, p.export_name.c_str(), p.returns, kRandomFuel, kRandomBudgets);
    if (!plan.error.empty()) return "";
    return budget_difference(plan, bytes, p.export_name.c_str(), p.returns, p.tier);
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// binaryen's reducer, judging each smaller module by this program run on it
// (DifferentialJudge below): the reduced module, as text, or why there is none.
std::string reduce_with_binaryen(const std::vector<std::uint8_t>& bytes, const Probe& p, const std::string& stem) {
    const std::filesystem::path dir = ::testing::TempDir();
    const std::string in = dir / (stem + ".wasm"), test = dir / (stem + "-test.wasm"),
                      work = dir / (stem + "-reduced.wasm");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
    const std::string judge = "env QV_DIFF_JUDGE='" + test + "|" + p.export_name + "|" +
                              std::to_string(static_cast<int>(p.tier)) + "|" + (p.returns ? "1" : "0") + "' '" +
                              self_path() + "' --gtest_also_run_disabled_tests --gtest_filter=DifferentialJudge.* >/dev/null 2>&1; echo \\$?";
    const std::string cmd = "timeout 600 '" + std::string(QV_WASM_REDUCE) + "' '" + in + "' --command \"" + judge +
                            "\" -t '" + test + "' -w '" + work + "' --timeout 60 -all -b '" +
                            std::filesystem::path(QV_WASM_OPT).parent_path().string() + "/' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 || file(work).empty()) return "(the reducer failed; the module is at " + in + ")";
    const std::string text_path = work + ".wat";
    std::system(("'" + std::string(QV_WASM_DIS) + "' '" + work + "' -o '" + text_path + "' > /dev/null 2>&1").c_str());
    const auto t = file(text_path);
    return std::string(t.begin(), t.end()) + "(written to " + work + ")";
}

// A module binaryen's translate-to-fuzz makes of random bytes: sizes and
// feature sets by seed, each set with the others' features off.
std::vector<std::uint8_t> fuzz_module(std::uint64_t seed, std::string* what) {
    static const std::size_t kSizes[] = {1024, 4096, 16384, 65536};
    static const char* const kFeatures[] = {
        "--mvp-features",
        "--mvp-features --enable-sign-ext --enable-nontrapping-float-to-int --enable-mutable-globals",
        "--mvp-features --enable-bulk-memory --enable-mutable-globals",
        "--mvp-features --enable-multivalue --enable-sign-ext --enable-bulk-memory "
        "--enable-nontrapping-float-to-int --enable-mutable-globals",
    };
    // Sixteen seeds in a row take every size with every set.
    const std::size_t size = kSizes[(seed + seed / 4) % 4];
    const char* features = kFeatures[seed % 4];
    *what = "seed " + std::to_string(seed) + " (" + std::to_string(size) + " bytes, " + features + ")";
    std::mt19937_64 rng(seed);
    std::string input(size, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    const std::string dir = ::testing::TempDir();
    const std::string in_path = dir + "/qv-ttf-" + std::to_string(seed) + ".bin";
    const std::string out_path = dir + "/qv-ttf-" + std::to_string(seed) + ".wasm";
    std::ofstream(in_path, std::ios::binary) << input;
    const std::string cmd = std::string(QV_WASM_OPT) + " " + features + " -ttf \"" + in_path +
                            "\" --remove-imports -o \"" + out_path + "\" > /dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    auto bytes = file(out_path);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    if (rc != 0) bytes.clear();
    return bytes;
}

// Random valid modules: binaryen turns random bytes into a module (its
// imports removed, so that only the module's own code runs). Every export
// without parameters is run on every tier at every budget of its plan. A
// mismatch is reduced by binaryen's reducer and printed. QV_DIFF_SEEDS and
// QV_DIFF_FIRST_SEED widen the batch (scripts/jit-differential.sh).
TEST(DifferentialRandom, RandomModulesEndLikeTheInterpreter) {
    const char* seeds_env = std::getenv("QV_DIFF_SEEDS");
    const char* first_env = std::getenv("QV_DIFF_FIRST_SEED");
    const int seeds = seeds_env ? std::atoi(seeds_env) : 8;
    const std::uint64_t first = first_env ? std::strtoull(first_env, nullptr, 10) : 1;
    int modules = 0, compiled_modules = 0, exports_run = 0, mismatches = 0, unmade = 0;
    const std::uint64_t runs_before = g_budget_runs;
    for (int k = 0; k < seeds; ++k) {
        const std::uint64_t seed = first + static_cast<std::uint64_t>(k);
        std::string what;
        const auto bytes = fuzz_module(seed, &what);
        // binaryen's own failures on some inputs are not ours to judge.
        if (bytes.empty()) {
            ++unmade;
            continue;
        }
        ++modules;
        jit::Engine engine{wasm::Config{true}};
        jit::Module m;
        ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &m)) << what;
        if (!m.compiled()) continue;
        ++compiled_modules;
        jit::Store probe(engine, nullptr);
        probe.set_fuel(1);
        if (probe.instantiate(m, linker())) continue;
        // Only exports without parameters and with at most an i32 result
        // cross the plugin seam.
        for (const std::string& name : probe.function_exports()) {
            wasm::FuncType type;
            if (!probe.get_export(name, &type) || !type.params.empty() || type.results.size() > 1) continue;
            if (!type.results.empty() && type.results[0] != wasm::ValType::I32) continue;
            ++exports_run;
            const BudgetPlan plan = plan_budgets(bytes, name.c_str(), !type.results.empty(), kRandomFuel, kRandomBudgets);
            ASSERT_EQ(plan.error, "") << what;
            for (jit::Tier tier : kTiers) {
                const std::string d = budget_difference(plan, bytes, name.c_str(), !type.results.empty(), tier);
                if (d.empty()) continue;
                // The first mismatch of a run is reduced (that takes minutes);
                // the others name their seed.
                const Probe p{name, !type.results.empty(), tier};
                ADD_FAILURE() << what << " export " << name << ": " << d
                              << (mismatches == 0 ? "\nreduced:\n" + reduce_with_binaryen(bytes, p, "qv-diff-" + std::to_string(seed))
                                                  : std::string());
                ++mismatches;
                break;
            }
        }
    }
    std::printf("random modules: %d, compiled %d, exports run %d, budget runs %llu, mismatches %d"
                " (binaryen made no module of %d seeds)\n",
                modules, compiled_modules, exports_run, static_cast<unsigned long long>(g_budget_runs - runs_before),
                mismatches, unmade);
    EXPECT_GT(exports_run, 0);
}

// Not a test of its own: the reducer's judge of one module, named by
// QV_DIFF_JUDGE as "file|export|tier|returns"; it fails when the tier ends
// otherwise than the interpreter.
TEST(DifferentialJudge, DISABLED_TheModuleEndsLikeTheInterpreter) {
    const char* spec = std::getenv("QV_DIFF_JUDGE");
    ASSERT_NE(spec, nullptr) << "QV_DIFF_JUDGE names the module to judge";
    std::vector<std::string> parts(1);
    for (const char* c = spec; *c; ++c) {
        if (*c == '|') {
            parts.emplace_back();
        } else {
            parts.back() += *c;
        }
    }
    ASSERT_EQ(parts.size(), 4u);
    const Probe p{parts[1], parts[3] == "1", static_cast<jit::Tier>(std::stoi(parts[2]))};
    EXPECT_EQ(probe_difference(file(parts[0]), p), "");
}

TEST(JitFallback, ModulesBeyondTheCompilerRunOnTheInterpreter) {
    // SIMD is not compiled: the module still runs, with the same outcome.
    const char* wat = R"((module
        (memory (export "memory") 1)
        (func (export "run") (result i32)
          (v128.store (i32.const 16) (v128.const i32x4 1 2 3 4))
          (i32x4.extract_lane 2 (v128.load (i32.const 16))))))";
    jit::Engine engine{wasm::Config{true}};
    jit::Module m;
    const auto bytes = text(wat);
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &m));
    EXPECT_FALSE(m.compiled());
    EXPECT_NE(m.fallback_reason(), "");
    compare_at_budgets(bytes, "run", true, "simd", false);
    const Outcome o = run_jit(bytes, "run", true, 1000, nullptr);
    EXPECT_FALSE(o.error);
    EXPECT_EQ(o.result, 3);
}

TEST(JitCompile, RefusesWhatTheInterpreterRefusesWithItsText) {
    const char* cases[] = {"(module (func $f (result i32) i64.const 1))", "(module (func", "\xff garbage"};
    for (const char* c : cases) {
        const auto bytes = text(c);
        wasm::Engine interp{wasm::Config{true}};
        jit::Engine compiled{wasm::Config{true}};
        wasm::Module a;
        jit::Module b;
        auto ea = interp.compile(bytes.data(), bytes.size(), &a);
        auto eb = compiled.compile(bytes.data(), bytes.size(), &b);
        ASSERT_TRUE(ea && eb) << c;
        EXPECT_EQ(*ea, *eb);
    }
}

TEST(JitLimits, MemoryIsReservedAndLimitsAreTheInterpretersAtInstantiation) {
    struct LimitCase {
        const char* wat;
    };
    const LimitCase cases[] = {
        {"(module (memory 16385))"},
        {"(module (table 1000001 funcref))"},
        {"(module (import \"env\" \"nope\" (func)))"},
        {"(module (import \"env\" \"log\" (func (param f32))))"},
        {"(module (memory 1) (data (i32.const 65535) \"ab\"))"},
        {"(module (table 1 funcref) (func $f) (elem (i32.const 1) $f))"},
    };
    for (const auto& c : cases) {
        const Outcome a = run_interp(text(c.wat), "run", false, 100);
        const Outcome b = run_jit(text(c.wat), "run", false, 100, nullptr);
        EXPECT_EQ(a.error.value_or("ok"), b.error.value_or("ok")) << c.wat;
    }
    // The largest memory allowed costs nothing until it is touched, and a
    // grow past the limit returns -1.
    const char* big = R"((module (memory (export "memory") 16384)
        (func (export "run") (result i32)
          (i32.store (i32.const 1073741820) (i32.const 1))
          (i32.add (memory.grow (i32.const 1)) (i32.load (i32.const 1073741820))))))";
    const Outcome o = run_jit(text(big), "run", true, 10000, nullptr);
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_EQ(o.result, 0);  // -1 + 1
}

}  // namespace

namespace {

// State that only the run so far can explain: globals of every type, a grown
// memory, a passive segment copied and then dropped, and a start function
// that calls the host once. Many filler functions make the compile take far
// longer than the first calls, so those run on the interpreter.
std::string moving_module() {
    std::string fillers;
    for (int i = 0; i < 150; ++i) {
        fillers += "(func (param i32) (result i32) (local i32) (local.set 1 (i32.mul (local.get 0) (i32.const " +
                   std::to_string(i + 3) + ")))" +
                   "(if (i32.gt_u (local.get 1) (i32.const 100)) (then (local.set 1 (i32.rem_u (local.get 1) "
                   "(i32.const 7)))))"
                   "(i32.add (local.get 1) (i32.load (i32.and (local.get 0) (i32.const 1020)))))\n";
    }
    return R"((module
        (import "env" "log" (func $log (param i32)))
        (memory (export "memory") 1 4)
        (global $n (mut i32) (i32.const 0))
        (global $wide (mut i64) (i64.const 0x100000000))
        (global $f (mut f32) (f32.const 0.5))
        (global $d (mut f64) (f64.const 0.25))
        (data $p "PASSIVE!")
        (data (i32.const 16) "active")
        (type $filler (func (param i32) (result i32)))
        (table 4 funcref)
        (elem (i32.const 0) 1 2 3 4)
        (func $start (call $log (i32.const 99)) (global.set $n (i32.const 1)))
        (start $start)
        )" + fillers + R"(
        (func (export "step") (result i32) (local $k i32)
          (global.set $n (i32.add (global.get $n) (i32.const 1)))
          (global.set $wide (i64.mul (global.get $wide) (i64.const 3)))
          (global.set $f (f32.mul (global.get $f) (f32.const 1.5)))
          (global.set $d (f64.add (global.get $d) (f64.const 0.125)))
          (if (i32.eq (global.get $n) (i32.const 2))
            (then (drop (memory.grow (i32.const 1)))
                  (memory.init $p (i32.const 70000) (i32.const 0) (i32.const 8))
                  (data.drop $p)))
          (i32.store (i32.add (i32.const 65600) (i32.mul (global.get $n) (i32.const 4))) (global.get $n))
          ;; What the active segment wrote is zero again from the second call on.
          (if (i32.eq (global.get $n) (i32.const 3)) (then (i64.store (i32.const 16) (i64.const 0))))
          (call $log (global.get $n))
          ;; From the third call on, an init of the dropped segment traps.
          (if (i32.ge_u (global.get $n) (i32.const 9))
            (then (memory.init $p (i32.const 0) (i32.const 0) (i32.const 1))))
          (i32.add
            (call_indirect (type $filler) (global.get $n) (i32.rem_u (global.get $n) (i32.const 4)))
            (i32.add (i32.add (i32.wrap_i64 (i64.shr_u (global.get $wide) (i64.const 20)))
                              (i32.trunc_f32_s (global.get $f)))
                     (i32.add (i32.trunc_f64_s (f64.mul (global.get $d) (f64.const 100)))
                              (i32.load (i32.const 70004))))))))";
}

}  // namespace

// The moves an instance makes between two calls: from the interpreter to
// compiled code, and from the baseline's code to the optimised tier's.
struct Move {
    const char* name;
    jit::Compilation when;
    jit::Tier tier;
    std::optional<jit::Tier> before, after;
};

class InstanceMoves : public ::testing::TestWithParam<Move> {};

TEST_P(InstanceMoves, AnInstanceMovesBetweenCallsWithEverythingItChanged) {
    const Move& mv = GetParam();
    const std::string wat = moving_module();
    const auto bytes = text(wat);
    const wasm::FuncType step_type{{}, {wasm::ValType::I32}};

    Trace ref_trace;
    wasm::Engine ref_engine{wasm::Config{true}};
    wasm::Module ref_module;
    ASSERT_FALSE(ref_engine.compile(bytes.data(), bytes.size(), &ref_module));
    wasm::Store ref(ref_engine, &ref_trace);
    ref.set_fuel(1'000'000);
    ASSERT_FALSE(ref.instantiate(ref_module, linker()));
    const auto ref_step = ref.get_func("step", step_type);
    ASSERT_TRUE(ref_step);

    Trace trace;
    jit::Engine engine{wasm::Config{true}, mv.tier, wasm::EngineKind::Compiled, mv.when};
    jit::Module module;
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
    jit::Store store(engine, &trace);
    store.set_fuel(1'000'000);
    ASSERT_FALSE(store.instantiate(module, linker()));
    const auto step = store.get_func("step", step_type);
    ASSERT_TRUE(step);
    // The better code is made on another thread: it is usually not ready
    // for the first calls, which then run on what came before it; when it
    // won the race the instance starts on it, and calls alike all the same.
    const std::optional<jit::Tier> first = store.tier();
    if (first != mv.before) {
        EXPECT_EQ(first, mv.after) << "an instance starts on the code before or on the better code";
    }

    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE("call " + std::to_string(k + 1));
        if (k == 3) {
            ASSERT_TRUE(store.finish_compiling()) << module.fallback_reason();
            EXPECT_EQ(store.tier(), mv.after);
        }
        ref.set_fuel(100'000);
        store.set_fuel(100'000);
        wasm::Val a{}, b{};
        const auto ea = ref.call(*ref_step, nullptr, &a);
        const auto eb = store.call(*step, nullptr, &b);
        ASSERT_EQ(ea, eb);
        if (!ea) {
            EXPECT_EQ(a.i32, b.i32);
        }
        EXPECT_EQ(ref.fuel(), store.fuel());
        EXPECT_EQ(hash(ref.memory()), hash(store.memory()));
        EXPECT_EQ(ref_trace.calls, trace.calls);
    }
    EXPECT_EQ(store.tier(), mv.after);
    // The start function ran once, before the move.
    ASSERT_FALSE(trace.calls.empty());
    EXPECT_EQ(std::count(trace.calls.begin(), trace.calls.end(), 99), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, InstanceMoves,
    ::testing::Values(Move{"interpreter_to_quick", jit::Compilation::InBackground, jit::Tier::Quick, std::nullopt,
                           jit::Tier::Quick},
                      Move{"interpreter_to_baseline", jit::Compilation::InBackground, jit::Tier::Baseline,
                           std::nullopt, jit::Tier::Baseline},
                      Move{"baseline_to_optimised", jit::Compilation::Tiered, jit::Tier::Optimised, jit::Tier::Baseline,
                           jit::Tier::Optimised}),
    [](const ::testing::TestParamInfo<Move>& info) { return std::string(info.param.name); });

// A recursive module whose optimised frame is larger than its baseline frame
// by kilobytes: the baseline computes each of many terms of a value read
// from memory twice, before and after the call; the optimised code computes
// each once and keeps them all across the call. Run to the depth limit on
// the baseline and again once it has moved, it ends with the interpreter's
// trap and fuel, and the instance goes on working: the stack it runs on
// grows with its frames.
TEST(InstanceMovesDeep, FramesLargerAfterTheMoveRecurseToTheDepthLimit) {
    constexpr int kTerms = 300;
    auto term = [](int k) {
        return "(i64.rotl (i64.mul (local.get $a) (i64.const " + std::to_string(2 * k + 3) + ")) (i64.const " +
               std::to_string(k % 63 + 1) + "))";
    };
    std::string before, after;
    for (int k = 0; k < kTerms; ++k) {
        before += "(local.set $s (i64.xor (local.get $s) " + term(k) + "))";
        after += "(local.set $s (i64.xor (local.get $s) (i64.mul (i64.add " + term(k) + " (local.get $r)) " + term(k) +
                 ")))";
    }
    const auto bytes = text(R"((module (memory (export "memory") 1)
        (data (i32.const 8) "\2b\1d\00\00")
        (func $deep (param $n i32) (result i64) (local $a i64) (local $s i64) (local $r i64)
          (if (i32.eqz (local.get $n)) (then (return (i64.const 0))))
          (i32.store (i32.const 0) (local.get $n))
          (local.set $a (i64.load32_u (i32.const 8))) )" + before + R"(
          (local.set $r (call $deep (i32.sub (local.get $n) (i32.const 1)))) )" + after + R"(
          (local.get $s))
        (func (export "run") (result i32) (i32.wrap_i64 (call $deep (i32.const 1000000))))
        (func (export "small") (result i32) (i32.wrap_i64 (call $deep (i32.const 10))))))");
    const wasm::FuncType type{{}, {wasm::ValType::I32}};
    constexpr std::uint64_t kFuel = 50'000'000;

    wasm::Engine ref_engine{wasm::Config{true}};
    wasm::Module ref_module;
    ASSERT_FALSE(ref_engine.compile(bytes.data(), bytes.size(), &ref_module));
    Trace ref_trace;
    wasm::Store ref(ref_engine, &ref_trace);
    ASSERT_FALSE(ref.instantiate(ref_module, linker()));
    ref.set_fuel(kFuel);
    const wasm::Error ref_end = ref.call(*ref.get_func("run", type), nullptr, nullptr);
    ASSERT_EQ(ref_end.value_or("ok"), "trap in \"run\": call stack exhausted");
    const std::uint64_t ref_fuel = ref.fuel();
    ref.set_fuel(kFuel);
    wasm::Val ref_r{};
    ASSERT_FALSE(ref.call(*ref.get_func("small", type), nullptr, &ref_r));
    const std::int32_t ref_small = ref_r.i32;

    jit::Engine engine{wasm::Config{true}, jit::Tier::Optimised, wasm::EngineKind::Compiled, jit::Compilation::Tiered};
    jit::Module module;
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
    Trace trace;
    jit::Store store(engine, &trace);
    ASSERT_FALSE(store.instantiate(module, linker()));
    const auto run = store.get_func("run", type);
    const auto small = store.get_func("small", type);
    ASSERT_TRUE(run && small);
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "optimised" : "baseline");
        if (moved) {
            ASSERT_TRUE(store.finish_compiling()) << module.fallback_reason();
            ASSERT_EQ(store.tier(), jit::Tier::Optimised);
        } else {
            ASSERT_EQ(store.tier(), jit::Tier::Baseline);
        }
        store.set_fuel(kFuel);
        EXPECT_EQ(store.call(*run, nullptr, nullptr).value_or("ok"), *ref_end);
        EXPECT_EQ(store.fuel(), ref_fuel);
        // The same instance goes on running.
        store.set_fuel(kFuel);
        wasm::Val r{};
        EXPECT_EQ(store.call(*small, nullptr, &r).value_or("ok"), "ok");
        EXPECT_EQ(r.i32, ref_small);
    }
}

TEST(BackgroundCompilation, AModuleTheCompilerRefusesStaysOnTheInterpreter) {
    // A SIMD operator: the module is never compiled, and says why.
    const auto bytes = text(R"((module
        (func (export "run") (result i32)
          (i32x4.extract_lane 1 (i32x4.splat (i32.const 7))))))");
    jit::Engine engine{wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Compiled, jit::Compilation::InBackground};
    jit::Module module;
    ASSERT_FALSE(engine.compile(bytes.data(), bytes.size(), &module));
    Trace trace;
    jit::Store store(engine, &trace);
    store.set_fuel(1000);
    ASSERT_FALSE(store.instantiate(module, linker()));
    EXPECT_FALSE(store.finish_compiling());
    EXPECT_FALSE(module.compiling());
    EXPECT_FALSE(module.compiled());
    EXPECT_NE(module.fallback_reason().find("i32x4.splat"), std::string::npos) << module.fallback_reason();
    const auto run = store.get_func("run", {{}, {wasm::ValType::I32}});
    ASSERT_TRUE(run);
    wasm::Val r{};
    ASSERT_FALSE(store.call(*run, nullptr, &r));
    EXPECT_EQ(r.i32, 7);
}

namespace {

namespace rm = qv_test::random_module;

// Generated modules are called frame after frame, as the host calls a
// plugin's update: kSteps calls of "step", each with its own budget.
constexpr int kSteps = 6;
constexpr std::uint64_t kStepFuel = 3'000'000;
std::uint64_t g_step_runs = 0;

template <class StoreT, class F>
Outcome call_step(StoreT& store, const F& f, const Trace& trace) {
    Outcome o;
    store.set_fuel(kStepFuel);
    wasm::Val r{};
    o.error = store.call(f, nullptr, &r);
    o.result = o.error ? 0 : r.i32;
    o.fuel = store.fuel();
    o.memory_hash = hash(store.memory());
    o.calls = trace.calls;
    return o;
}

const wasm::FuncType kStepType{{}, {wasm::ValType::I32}};

// The interpreter's outcome of each call.
std::vector<Outcome> reference_steps(const std::vector<std::uint8_t>& bytes, std::string* error) {
    wasm::Engine engine{wasm::Config{true}};
    wasm::Module module;
    if (auto e = engine.compile(bytes.data(), bytes.size(), &module)) {
        *error = "compile: " + *e;
        return {};
    }
    Trace trace;
    wasm::Store store(engine, &trace);
    store.set_fuel(kStepFuel);
    if (auto e = store.instantiate(module, linker())) {
        *error = "instantiate: " + *e;
        return {};
    }
    const auto f = store.get_func("step", kStepType);
    if (!f) {
        *error = "no step";
        return {};
    }
    std::vector<Outcome> out;
    for (int k = 0; k < kSteps; ++k) out.push_back(call_step(store, *f, trace));
    return out;
}

// How an instance moves between two calls.
struct MoveKind {
    const char* name;
    jit::Tier tier;
    jit::Compilation when;
};
const MoveKind kMoveKinds[] = {
    {"interpreter to baseline", jit::Tier::Baseline, jit::Compilation::InBackground},
    {"interpreter to quick", jit::Tier::Quick, jit::Compilation::InBackground},
    {"baseline to optimised", jit::Tier::Optimised, jit::Compilation::Tiered},
};

// The same calls on an instance that moves before call `at` (at kSteps it
// never does): the first that ends otherwise than on the interpreter.
std::string move_difference(const std::vector<std::uint8_t>& bytes, const std::vector<Outcome>& ref,
                            const MoveKind& kind, int at) {
    const std::string where = std::string(kind.name) + " before call " + std::to_string(at + 1) + ": ";
    jit::Engine engine{wasm::Config{true}, kind.tier, wasm::EngineKind::Compiled, kind.when};
    jit::Module module;
    if (auto e = engine.compile(bytes.data(), bytes.size(), &module)) return where + "compile: " + *e;
    Trace trace;
    jit::Store store(engine, &trace);
    store.set_fuel(kStepFuel);
    if (auto e = store.instantiate(module, linker())) return where + "instantiate: " + *e;
    const auto f = store.get_func("step", kStepType);
    if (!f) return where + "no step";
    for (int k = 0; k < kSteps; ++k) {
        if (k == at) {
            if (!store.finish_compiling()) return where + "not compiled: " + module.fallback_reason();
            if (store.tier() != kind.tier) return where + "runs on another tier after the move";
        }
        ++g_step_runs;
        const std::string d = difference(ref[static_cast<std::size_t>(k)], call_step(store, *f, trace));
        if (!d.empty()) return where + "call " + std::to_string(k + 1) + " " + d;
    }
    return "";
}

// The comparisons a generated module goes through: the first call at every
// budget on each tier, then each kind of move before each call.
struct Check {
    int tier = -1;  // into kTiers, for a check of budgets
    int kind = -1;  // into kMoveKinds
    int at = 0;
};
std::vector<Check> generated_checks() {
    std::vector<Check> c;
    for (int t = 0; t < 3; ++t) c.push_back(Check{t, -1, 0});
    for (int at = 0; at <= kSteps; ++at) c.push_back(Check{-1, 2, at});
    for (int at = 0; at < kSteps; ++at) c.push_back(Check{-1, 0, at});
    for (int at : {0, kSteps / 2}) c.push_back(Check{-1, 1, at});
    return c;
}

std::string check_difference(const std::vector<std::uint8_t>& bytes, const Check& c, const std::vector<Outcome>* ref) {
    if (c.tier >= 0) {
        const BudgetPlan plan = plan_budgets(bytes, "step", true, kStepFuel, 12);
        if (!plan.error.empty()) return plan.error;
        return budget_difference(plan, bytes, "step", true, kTiers[c.tier]);
    }
    std::vector<Outcome> own;
    if (!ref) {
        std::string error;
        own = reference_steps(bytes, &error);
        if (!error.empty()) return "";  // no longer a valid module: not the difference looked for
        ref = &own;
    }
    return move_difference(bytes, *ref, kMoveKinds[c.kind], c.at);
}

// Drops statements while the check still fails; the smallest module found.
rm::Module minimise(rm::Module m, const Check& c, std::string* last) {
    int tries = 0;
    for (bool progress = true; progress && tries < 600;) {
        progress = false;
        for (std::size_t k = m.statements(); k-- > 0 && tries < 600;) {
            rm::Module smaller = m;
            smaller.drop_statement(k);
            ++tries;
            const std::string t = smaller.text();
            const std::string d = check_difference(text(t), c, nullptr);
            if (!d.empty()) {
                m = std::move(smaller);
                *last = d;
                progress = true;
            }
        }
    }
    return m;
}

}  // namespace

// Modules of our own generator (random_module.hpp), called frame after
// frame: at every budget of the first call on each tier, and moving from
// the interpreter or the baseline's code between any two calls, each call
// compared with a run that stays on the interpreter. A mismatch prints the
// module minimised. QV_GEN_SEEDS and QV_GEN_FIRST_SEED widen the batch.
TEST(DifferentialGenerated, GeneratedModulesEndLikeTheInterpreterAtBudgetsAndAcrossMoves) {
    const char* seeds_env = std::getenv("QV_GEN_SEEDS");
    const char* first_env = std::getenv("QV_GEN_FIRST_SEED");
    const int seeds = seeds_env ? std::atoi(seeds_env) : 4;
    const std::uint64_t first = first_env ? std::strtoull(first_env, nullptr, 10) : 1;
    const std::uint64_t budget_runs = g_budget_runs, step_runs = g_step_runs;
    int modules = 0, mismatches = 0, trapped = 0;
    const std::vector<Check> checks = generated_checks();
    for (int s = 0; s < seeds; ++s) {
        const std::uint64_t seed = first + static_cast<std::uint64_t>(s);
        const rm::Module m = rm::generate(seed);
        const std::string t = m.text();
        std::string error;
        const std::vector<Outcome> ref = reference_steps(text(t), &error);
        ASSERT_EQ(error, "") << "seed " << seed << " made an invalid module:\n" << t;
        ++modules;
        for (const Outcome& o : ref) trapped += o.error ? 1 : 0;
        for (const Check& c : checks) {
            const std::string d = check_difference(text(t), c, &ref);
            if (d.empty()) continue;
            ++mismatches;
            std::string last = d;
            const rm::Module small = minimise(m, c, &last);
            ADD_FAILURE() << "generated seed " << seed << ": " << d << "\nminimised (" << last << "):\n" << small.text();
            break;
        }
    }
    std::printf("generated modules: %d, calls that failed on the interpreter %d of %d, budget runs %llu, "
                "step runs %llu, mismatches %d\n",
                modules, trapped, modules * kSteps, static_cast<unsigned long long>(g_budget_runs - budget_runs),
                static_cast<unsigned long long>(g_step_runs - step_runs), mismatches);
}
