// Hostile modules: store limits, fuel for bulk work and for what host
// functions read, per-call queue bounds, the store's size bound, and what a
// disabled plugin gives back. Each case is the small module that shows the
// fault; the outcome is asserted through the runtime's own accounting.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins/wasm.hpp"
#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
using engine_plugins::PluginHost;
using qv_test::bytes_of;
using qv_test::i32;

// Checks that the plugin runtime holds hostile modules to its limits. Each case is a small module,
// and its outcome is read back from the store's fuel, error text, queued state or captured log.
// Instance and CompiledInstance each build an engine, per-store plugin state and a store, then set
// fuel and instantiate against the host linker. Any error is kept in a field so the test can
// assert on it. Most tests run on the interpreter, and the fuel-cost test repeats each case on
// every compiled tier; kVoid is the () -> () signature.
const wasm::FuncType kVoid{};
// Signature () -> i32, used for every export whose value the test reads.
const wasm::FuncType kToI32{{}, {wasm::ValType::I32}};

// A store with its own state, linked against the host functions.
struct Instance {
    // The store is built in the initializer list from engine and &state. That works only because
    // both fields are declared before store and so are constructed first; reordering the fields
    // would hand the store objects not yet constructed. A compile error returns at once, leaving
    // the store without fuel or an instance.
    explicit Instance(std::span<const std::uint8_t> bytes, std::uint64_t fuel = 1'000'000) : store(engine, &state) {
        wasm::Module module;
        compile_error = engine.compile(bytes.data(), bytes.size(), &module);
        if (compile_error) return;
        // Fuel is set before instantiate, so the store already has its budget when the module is
        // linked.
        store.set_fuel(fuel);
        link_error = store.instantiate(module, qv_test::host_linker());
    }
    explicit Instance(std::string_view text, std::uint64_t fuel = 1'000'000) : Instance(bytes_of(text), fuel) {}

    // A null result asks for a () -> () export, otherwise () -> i32. A lookup that finds nothing
    // gives a "no export" error instead of a call.
    wasm::Error call(std::string_view name, wasm::Val* result = nullptr) {
        auto f = store.get_func(name, result ? kToI32 : kVoid);
        if (!f) return "no export " + std::string(name);
        return store.call(*f, nullptr, result);
    }
    std::int32_t call_i32(std::string_view name) {
        // The sentinel -12345 stays in r if nothing writes a result, so a failed call also shows
        // up as a wrong value.
        wasm::Val r = i32(-12345);
        auto err = call(name, &r);
        // gtest evaluates the streamed *err only when the expectation fails, which is exactly when
        // err holds a message.
        EXPECT_FALSE(err) << *err;
        return r.i32;
    }

    wasm::Engine engine{wasm::Config{true}};
    engine_plugins::PluginState state;
    wasm::Store store;
    // When compilation fails, link_error stays empty, since instantiate is never reached.
    wasm::Error compile_error;
    wasm::Error link_error;
};

// rfind from position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The same on the compiling engine, with the module's code made at load on
// one tier.
struct CompiledInstance {
    // The tier fixes how the module's code is built at load. A single error field covers both
    // compile and instantiate, since the first failure returns before the next step.
    CompiledInstance(std::string_view text, wasm::jit::Tier tier, std::uint64_t fuel)
        : engine(wasm::Config{true}, tier), store(engine, &state) {
        wasm::jit::Module module;
        // The assignment inside the condition keeps the compile error and skips fuel and
        // instantiation when there is one.
        if ((error = engine.compile(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &module))) return;
        store.set_fuel(fuel);
        error = store.instantiate(module, qv_test::host_linker());
    }
    wasm::jit::Engine engine;
    engine_plugins::PluginState state;
    wasm::jit::Store store;
    wasm::Error error;
};

// Each declaration past a limit must compile, then fail at instantiate with the exact reason, and
// the refused store must have no memory.
TEST(StoreLimits, DeclarationsPastALimitAreRefusedAtInstantiation) {
    struct Case {
        const char* name;
        std::string module;
        const char* reason;
    };
    std::string many_tables = "(module";
    // i runs from 0 through MAX_TABLES inclusive, declaring one table more than the limit; the
    // reason below therefore expects 101 against 100.
    for (std::uint32_t i = 0; i <= wasm::MAX_TABLES; ++i) many_tables += " (table 1 funcref)";
    many_tables += ")";
    const Case cases[] = {
        {"65,536 pages", "(module (memory 65536))",
         "resource limit: the memory declares 65536 pages, more than the limit of 16384 pages (1 GiB)"},
        {"one page too many", "(module (memory (export \"memory\") 16385 16385))",
         "resource limit: the memory declares 16385 pages, more than the limit of 16384 pages (1 GiB)"},
        {"100,000,000 elements", "(module (table 100000000 funcref))",
         "resource limit: a table declares 100000000 elements, more than the limit of 1000000"},
        {"one element too many", "(module (table 1000001 externref))",
         "resource limit: a table declares 1000001 elements, more than the limit of 1000000"},
        {"too many tables", many_tables, "resource limit: the module declares 101 tables, more than the limit of 100"},
    };
    for (const auto& c : cases) {
        Instance inst(c.module);
        // The modules are valid wasm, so compilation must succeed and only instantiation refuses
        // them.
        ASSERT_FALSE(inst.compile_error) << c.name << ": " << *inst.compile_error;
        ASSERT_TRUE(inst.link_error) << c.name;
        EXPECT_EQ(*inst.link_error, c.reason) << c.name;
        // A refused instantiation leaves the store without a memory.
        EXPECT_FALSE(inst.store.memory()) << c.name;
    }
    // At the limits themselves a module instantiates.
    Instance at_limit("(module (table 1000000 funcref) (memory (export \"memory\") 1 65536))");
    // The memory's declared maximum of 65536 pages is accepted beside an initial size of one page,
    // so a maximum above the page limit is not refused by itself.
    EXPECT_FALSE(at_limit.link_error) << *at_limit.link_error;
}

// A grow that would pass a limit must return -1 rather than trap, leaving the size unchanged.
TEST(StoreLimits, GrowingPastALimitReturnsMinusOne) {
    Instance inst(R"((module
        (memory (export "memory") 1)
        (table $t 1 funcref)
        (func (export "grow_memory_max") (result i32) (memory.grow (i32.const 65535)))
        (func (export "grow_memory_to_limit_plus_one") (result i32) (memory.grow (i32.const 16384)))
        (func (export "grow_memory_to_limit") (result i32) (memory.grow (i32.const 16383)))
        ;; table.grow by 100,000 until it is refused; returns the final size.
        (func (export "grow_table") (result i32)
          (block $done
            (loop $l
              (br_if $done (i32.eq (table.grow $t (ref.null func) (i32.const 100000)) (i32.const -1)))
              (br $l)))
          (table.size $t))))",
                  100'000'000);
    ASSERT_FALSE(inst.link_error) << *inst.link_error;
    // From one page, growing by 65535 would reach 65536 pages and growing by 16384 would reach
    // 16385, both past 16384, so both return -1.
    EXPECT_EQ(inst.call_i32("grow_memory_max"), -1);
    EXPECT_EQ(inst.call_i32("grow_memory_to_limit_plus_one"), -1);
    // After both refusals the memory still holds only its initial page.
    EXPECT_EQ(inst.store.memory()->size, wasm::WASM_PAGE_BYTES);
    // The table starts at 1 and grows by 100,000 per turn. Nine grows reach 900,001; the tenth
    // would reach 1,000,001, past 1,000,000, so it returns -1 and the loop ends.
    EXPECT_EQ(inst.call_i32("grow_table"), 900'001);
    // Up to the limit growing works: 1 GiB, charged 1024 units per page.
    const std::uint64_t before = inst.store.fuel();
    // 1 + 16383 = 16384 pages, exactly the limit; memory.grow returns the old size, 1.
    EXPECT_EQ(inst.call_i32("grow_memory_to_limit"), 1);
    EXPECT_EQ(inst.store.memory()->size, wasm::MAX_MEMORY_PAGES * wasm::WASM_PAGE_BYTES);
    // One unit for the const, one for memory.grow, 1024 per added page (16,776,192 for 16383
    // pages), and one for the function's end.
    EXPECT_EQ(before - inst.store.fuel(), 1u + 1u + 16383u * 1024u + 1u);
}

// 268,435,455 declared i32 locals in a 36-byte module: entering the function
// would push that many values.
std::vector<std::uint8_t> huge_locals_module() {
    return {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00,
            0x01, 0x04, 0x01, 0x60, 0x00, 0x00,                   // type 0: () -> ()
            0x03, 0x02, 0x01, 0x00,                               // func 0: type 0
            0x07, 0x05, 0x01, 0x01, 'f', 0x00, 0x00,              // export "f"
            0x0a, 0x09, 0x01, 0x07, 0x01, 0xff, 0xff, 0xff, 0x7f, 0x7f, 0x0b};  // 2^28 - 1 locals of i32
}

TEST(StoreLimits, TheValueStackIsBoundedLikeTheCallStack) {
    Instance huge(huge_locals_module(), engine_plugins::PLUGIN_FUEL);
    ASSERT_FALSE(huge.compile_error) << *huge.compile_error;
    ASSERT_FALSE(huge.link_error) << *huge.link_error;
    // The second call must give the same trap, so the first trap leaves the store able to run f
    // again.
    for (int frame = 0; frame < 2; ++frame) {
        auto err = huge.call("f");
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "trap in \"f\": call stack exhausted");
    }

    // Recursion whose frames hold 2,000 locals each passes the value stack
    // long before the call depth.
    std::string locals = "(local";
    for (int i = 0; i < 2000; ++i) locals += " i32";
    locals += ")";
    // Each frame adds one to $depth before recursing, and globals keep their value after the trap,
    // so "depth" reports how many frames were entered.
    Instance deep("(module (global $depth (mut i32) (i32.const 0)) (func $f (export \"f\") " + locals +
                      " (global.set $depth (i32.add (global.get $depth) (i32.const 1))) call $f)"
                      " (func (export \"depth\") (result i32) global.get $depth))",
                  100'000'000);
    ASSERT_FALSE(deep.link_error) << *deep.link_error;
    auto err = deep.call("f");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "trap in \"f\": call stack exhausted");
    const std::int32_t depth = deep.call_i32("depth");
    // With 2000 locals per frame, the frames that fit are MAX_VALUE_STACK / 2000 rounded down. The
    // equality shows that the frame that would pass the bound traps before its global.set.
    EXPECT_EQ(static_cast<std::uint64_t>(depth), wasm::MAX_VALUE_STACK / 2000);

    // Plain recursion stops at the call depth.
    Instance plain("(module (global $depth (mut i32) (i32.const 0)) (func $f (export \"f\")"
                   " (global.set $depth (i32.add (global.get $depth) (i32.const 1))) call $f)"
                   " (func (export \"depth\") (result i32) global.get $depth))");
    // With no locals the value stack is not what stops it, and the default fuel lets the recursion
    // reach MAX_CALL_DEPTH, the count asserted next.
    ASSERT_TRUE(plain.call("f"));
    EXPECT_EQ(static_cast<std::uint64_t>(plain.call_i32("depth")), wasm::MAX_CALL_DEPTH);
}

// The remaining fuel after one call, computed from the cost table.
TEST(FuelCosts, EachOperatorCostsWhatTheTableSays) {
    using wasm::fuel_for_bytes;
    using wasm::fuel_for_locals;
    // op is the charge for each counted operator, end the charge for a function's closing end, and
    // taken the extra charge when a branch is taken.
    constexpr std::uint64_t op = wasm::FUEL_PER_OPERATOR;
    constexpr std::uint64_t end = op;  // a function's end is its return
    constexpr std::uint64_t taken = wasm::FUEL_BRANCH_TAKEN;
    struct Case {
        const char* name;
        const char* fields;
        std::uint64_t cost;
    };
    std::string nine_locals = "(local";
    for (int i = 0; i < 9; ++i) nine_locals += " i32";
    nine_locals += ")";
    const std::string callee = "(func $g " + nine_locals + ")";
    const std::string with_locals = callee + " (func (export \"f\") call $g)";
    // For the loop case: 2 * op for the const and local.set before the loop, then six operators
    // per turn (get, const, sub, set, get, br_if). The taken charge falls on nine of the ten
    // turns, since the last br_if falls through.
    const std::uint64_t n = 10;
    // Blocks, loops and nops cost nothing. "br_if taken" pays op for the const, op for br_if,
    // taken, then end. "return" pays op and no end, since return is the function's exit. A call
    // pays op, the callee's local charge, and both functions' ends.
    const Case cases[] = {
        {"empty", "(func (export \"f\"))", end},
        {"straight line", "(func (export \"f\") (drop (i32.add (i32.const 1) (i32.const 2))))", 3 * op + end},
        {"blocks, loops and nops are free", "(func (export \"f\") (block (loop (nop) (block (nop)))))", end},
        {"br_if taken", "(func (export \"f\") (block $b (br_if $b (i32.const 1))))", op + op + taken + end},
        {"br_if not taken", "(func (export \"f\") (block $b (br_if $b (i32.const 0))))", op + op + end},
        {"br", "(func (export \"f\") (block $b (br $b)))", op + end},
        {"br_table", "(func (export \"f\") (block $a (block $b (br_table $a $b (i32.const 0)))))",
         op + wasm::FUEL_BR_TABLE + end},
        {"if, then-arm runs into else", "(func (export \"f\") (if (i32.const 1) (then (nop)) (else (nop))))",
         op + op + op + end},
        {"if, else-arm", "(func (export \"f\") (if (i32.const 0) (then (nop)) (else (nop))))", op + op + end},
        {"return", "(func (export \"f\") return)", op},
        {"call with 9 locals", with_locals.c_str(), op + fuel_for_locals(9) + end + end},
        {"loop of 10 turns", R"((func (export "f") (local $n i32) (local.set $n (i32.const 10))
            (loop $l (local.set $n (i32.sub (local.get $n) (i32.const 1))) (br_if $l (local.get $n)))))",
         fuel_for_locals(1) + 2 * op + n * 6 * op + (n - 1) * taken + end},
        {"memory.fill of 1000 bytes", "(func (export \"f\") (memory.fill (i32.const 0) (i32.const 7) (i32.const 1000)))",
         3 * op + op + fuel_for_bytes(1000) + end},
        {"memory.copy of 64 bytes", "(func (export \"f\") (memory.copy (i32.const 0) (i32.const 100) (i32.const 64)))",
         3 * op + op + 1 + end},
        {"memory.grow by 2 pages", "(func (export \"f\") (drop (memory.grow (i32.const 2))))",
         op + op + 2 * 1024 + end},
        {"table.fill of 5 elements", "(func (export \"f\") (table.fill 0 (i32.const 0) (ref.null func) (i32.const 5)))",
         3 * op + op + 5 + end},
        {"table.grow by 7 elements", "(func (export \"f\") (drop (table.grow 0 (ref.null func) (i32.const 7))))",
         2 * op + op + 7 + end},
        {"host read of 200 bytes",
         "(func (export \"f\") (call $host_draw_text (i32.const 0) (i32.const 200) (f32.const 0) (f32.const 0)"
         " (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1)))",
         9 * op + op + fuel_for_bytes(200) + end},
        {"host read of a 64-byte matrix",
         "(func (export \"f\") (call $host_draw_mesh (i32.const 0) (i32.const 0) (f32.const 1) (f32.const 1)"
         " (f32.const 1) (f32.const 1) (i32.const 0)))",
         7 * op + op + 1 + end},
    };
    // These pin the byte and local charges the cases use. The 64-byte memory.copy and the 64-byte
    // matrix each add 1, table operators add one per element, and memory.grow adds 1024 per page.
    EXPECT_EQ(fuel_for_bytes(1000), 16u);
    EXPECT_EQ(fuel_for_locals(9), 2u);
    // The budget is far above every case, so the first run never stops early and the fuel spent is
    // the exact cost.
    const std::uint64_t budget = 1'000'000;
    for (const auto& c : cases) {
        // The ten-element table gives table.fill and table.grow a table 0 to act on; host
        // functions resolve through the host linker.
        const std::string module = qv_test::plugin_module(std::string("(table 10 funcref)\n") + c.fields);
        Instance inst(module, budget);
        ASSERT_FALSE(inst.compile_error) << c.name << ": " << *inst.compile_error;
        ASSERT_FALSE(inst.link_error) << c.name << ": " << *inst.link_error;
        ASSERT_FALSE(inst.call("f")) << c.name;
        EXPECT_EQ(budget - inst.store.fuel(), c.cost) << c.name;
        // The same budget, one unit short, runs out.
        Instance short_by_one(module, c.cost - 1);
        // With c.cost - 1 units the call must stop out of fuel and leave exactly 0, so nothing
        // costs less than its listed cost. Every cost is at least one, so c.cost - 1 does not
        // wrap.
        auto err = short_by_one.call("f");
        ASSERT_TRUE(err) << c.name;
        EXPECT_TRUE(starts_with(*err, "out of fuel in \"f\"")) << c.name << ": " << *err;
        EXPECT_EQ(short_by_one.store.fuel(), 0u) << c.name;
        // Compiled code charges the same, on every tier; table operators are
        // left to the interpreter.
        const bool compiles = std::string_view(c.fields).find("table.") == std::string_view::npos;
        for (wasm::jit::Tier tier : {wasm::jit::Tier::Baseline, wasm::jit::Tier::Quick, wasm::jit::Tier::Optimised}) {
            // Each budget gets a fresh instance, so the full and the one-short runs share no fuel.
            for (const std::uint64_t fuel : {budget, c.cost - 1}) {
                CompiledInstance ci(module, tier, fuel);
                ASSERT_FALSE(ci.error) << c.name << ": " << *ci.error;
                EXPECT_EQ(ci.store.tier(), compiles ? std::optional(tier) : std::nullopt) << c.name;
                const auto f = ci.store.get_func("f", kVoid);
                ASSERT_TRUE(f) << c.name;
                const auto e = ci.store.call(*f);
                if (fuel == budget) {
                    EXPECT_FALSE(e) << c.name << ": " << *e;
                    EXPECT_EQ(budget - ci.store.fuel(), c.cost) << c.name << " on tier " << static_cast<int>(tier);
                } else {
                    ASSERT_TRUE(e) << c.name << " on tier " << static_cast<int>(tier);
                    EXPECT_TRUE(starts_with(*e, "out of fuel in \"f\"")) << c.name << ": " << *e;
                    EXPECT_EQ(ci.store.fuel(), 0u) << c.name;
                }
            }
        }
    }
}

// memory.fill of 16 MiB in a loop used to cost one unit per fill.
TEST(FuelCosts, BulkFillsInALoopRunOutOfFuel) {
    // 16 << 20 is 16,777,216, the length in the module and the whole of its 256 pages.
    constexpr std::uint64_t fill_bytes = 16u << 20;
    Instance inst(R"((module (memory (export "memory") 256) (global $fills (mut i32) (i32.const 0))
        (func (export "f") (loop $l
          (memory.fill (i32.const 0) (i32.const 1) (i32.const 16777216))
          (global.set $fills (i32.add (global.get $fills) (i32.const 1)))
          (br $l)))
        (func (export "fills") (result i32) global.get $fills)))",
                  2'000'000);
    ASSERT_FALSE(inst.link_error) << *inst.link_error;
    // The loop has no exit, so only fuel can stop it.
    auto err = inst.call("f");
    ASSERT_TRUE(err);
    EXPECT_TRUE(starts_with(*err, "out of fuel in \"f\"")) << *err;
    // One turn: 3 consts, the fill with its bytes, get, const, add, set, br.
    const std::uint64_t turn = 4 + wasm::fuel_for_bytes(fill_bytes) + 5;
    inst.store.set_fuel(1000);
    // The failed call left the fuel at 0, so "fills" is given 1000 units to run. $fills rises only
    // after a fill is paid for, so it counts whole turns: 2,000,000 / turn, rounded down.
    EXPECT_EQ(static_cast<std::uint64_t>(inst.call_i32("fills")), 2'000'000 / turn);
}

// A module that grows its memory to `pages` in "init" and calls `body` `times`
// times from "update", counting the calls that returned in $done.
std::string repeat_module(int pages, int times, const std::string& body) {
    // The pages - 1 passed to memory.grow counts the page the memory already has. The loop tests
    // at the bottom, so the body runs exactly times times when times is at least one.
    return qv_test::plugin_module("(global $done (mut i32) (i32.const 0))\n"
                                  "(func (export \"init\") (drop (memory.grow (i32.const " +
                                  std::to_string(pages - 1) +
                                  "))))\n"
                                  "(func (export \"update\") (local $i i32) (loop $l " +
                                  body +
                                  " (global.set $done (i32.add (global.get $done) (i32.const 1)))"
                                  " (local.set $i (i32.add (local.get $i) (i32.const 1)))"
                                  " (br_if $l (i32.lt_u (local.get $i) (i32.const " +
                                  std::to_string(times) + ")))))\n"
                                  "(func (export \"done\") (result i32) global.get $done)");
}

// The four trailing f32 arguments shared by the draw calls, each 1.0.
constexpr const char* kColor = "(f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1)";

// Each hostile plugin passes one per-call bound in a single update. That call must fail as a
// resource limit, disable only that plugin, release what it queued, and leave the second plugin
// running.
TEST(QueueBounds, ACallPastABoundFailsAsAResourceLimit) {
    constexpr int kMiB = 1 << 20;
    const std::string mib = std::to_string(kMiB);
    struct Case {
        const char* name;
        int pages;
        int times;
        std::string body;
        const char* detail;
        // Compared with call_requests after the failure.
        std::uint64_t admitted;  // requests that went through
    };
    const std::string bytes_detail = "more than 256 MiB copied from guest memory in one call";
    const std::string requests_detail = "more than 1000000 requests queued in one call";
    // 17 pages give room to read 1 MiB from offset 0. Each of the first four bodies copies 1 MiB
    // per call, so 256 calls reach 256 MiB and the 257th is refused; 300 turns make sure that
    // point is reached. The sprite body copies nothing and fails on request 1,000,001.
    const Case cases[] = {
        {"host_draw_text, 1 MiB texts", 17, 300,
         "(call $host_draw_text (i32.const 0) (i32.const " + mib + ") (f32.const 0) (f32.const 0) (f32.const 1) " +
             kColor + ")",
         bytes_detail.c_str(), 256},
        {"host_play_sound, 1 MiB names", 17, 300, "(call $host_play_sound (i32.const 0) (i32.const " + mib + "))",
         bytes_detail.c_str(), 256},
        {"host_upload_texture, 512 x 512", 17, 300,
         "(drop (call $host_upload_texture (i32.const 0) (i32.const 512) (i32.const 512) (i32.const 0)))",
         bytes_detail.c_str(), 256},
        {"host_upload_mesh, 1 MiB of vertices", 17, 300,
         "(drop (call $host_upload_mesh (i32.const 0) (i32.const 262144) (i32.const 0) (i32.const 0)))",
         bytes_detail.c_str(), 256},
        {"host_draw_sprite", 1, 1'000'001,
         "(call $host_draw_sprite (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) (f32.const 0) " +
             std::string(kColor) + ")",
         requests_detail.c_str(), 1'000'000},
    };
    for (const auto& c : cases) {
        // A fresh host for each case, so no plugin state or disabled flag carries over.
        PluginHost host(engine_plugins::PLUGIN_FUEL);
        qv_test::load_text(host, "hostile", repeat_module(c.pages, c.times, c.body));
        qv_test::load_text(host, "honest", qv_test::plugin_module(
                                               "(func (export \"update\") (call $host_draw_rect (f32.const 0) "
                                               "(f32.const 0) (f32.const 1) (f32.const 1) " +
                                               std::string(kColor) + "))"));
        // Both loads must succeed: "hostile" is index 0 and "honest" index 1 below.
        ASSERT_EQ(host.plugins.size(), 2u) << c.name;
        // Only lines logged while cap lives are captured, so earlier cases' lines are not
        // compared.
        engine_core::log::Capture cap;
        qv_test::Frame frame;
        frame.run(host);
        EXPECT_TRUE(host.plugins[0].disabled) << c.name;
        const std::string expected = "ERROR engine_plugins: plugin 'hostile' crasheó/excedió fuel; desactivado: "
                                     "resource limit in \"update\": " +
                                     std::string(c.detail);
        std::vector<std::string> errors;
        for (const auto& l : cap.lines()) {
            if (starts_with(l, "ERROR")) errors.push_back(l);
        }
        // Exactly one ERROR line: the honest plugin logs nothing, and the hostile one is reported
        // once with the whole text matching.
        EXPECT_EQ(errors, std::vector<std::string>{expected}) << c.name;
        const auto& s = host.plugins[0].store.state();
        // The counters never pass their bounds: the request that would pass them is refused, not
        // counted.
        EXPECT_LE(s.call_requests, engine_plugins::MAX_QUEUED_REQUESTS) << c.name;
        EXPECT_LE(s.call_bytes, engine_plugins::MAX_QUEUED_BYTES) << c.name;
        EXPECT_EQ(s.call_requests, c.admitted) << c.name;
        // Everything the failed call queued is given back at once.
        EXPECT_EQ(s.draw.capacity(), 0u) << c.name;
        EXPECT_EQ(s.audio.capacity(), 0u) << c.name;
        EXPECT_EQ(s.pending_textures.capacity(), 0u) << c.name;
        EXPECT_EQ(s.pending_meshes.capacity(), 0u) << c.name;
        EXPECT_EQ(s.draw_texts.capacity(), 0u) << c.name;
        // The other plugin goes on, this frame and the next.
        EXPECT_FALSE(host.plugins[1].disabled) << c.name;
        // The honest plugin's single rect reaches the render list in the frame where the other
        // plugin failed, and again in the next frame.
        EXPECT_EQ(frame.render_list.ui_rects.size(), 1u) << c.name;
        frame.run(host);
        EXPECT_EQ(frame.render_list.ui_rects.size(), 1u) << c.name;
        EXPECT_TRUE(frame.assets.calls.size() == 6u) << c.name << ": nothing of the failed call was created";
    }
}

// Retained draws outlive the call that made them, so their bound applies to the total kept across
// calls.
TEST(QueueBounds, RetainedDrawsAreBoundedAcrossCalls) {
    PluginHost host(engine_plugins::PLUGIN_FUEL);
    // Each update retains 400,000 draws, and nothing here releases them, so each frame adds that
    // many.
    qv_test::load_text(host, "retainer",
                       repeat_module(1, 400'000,
                                     "(drop (call $host_retain_sprite3d (f32.const 0) (f32.const 0) (f32.const 0) "
                                     "(f32.const 1) (f32.const 1) (i32.const 0) " +
                                         std::string(kColor) + " (f32.const 0) (i32.const 1)))"));
    engine_core::log::Capture cap;
    qv_test::Frame frame;
    frame.run(host);
    frame.run(host);
    EXPECT_FALSE(host.plugins[0].disabled);
    // Two frames give 800,000, under the bound of 1,000,000.
    EXPECT_EQ(host.plugins[0].store.state().retained.size(), 800'000u);
    frame.run(host);
    // The third frame would bring the total to 1,200,000, so the plugin is disabled and its
    // retained list freed.
    EXPECT_TRUE(host.plugins[0].disabled);
    EXPECT_EQ(host.plugins[0].store.state().retained.capacity(), 0u);
    bool logged = false;
    for (const auto& l : cap.lines()) {
        // The message may appear anywhere in any captured line; its level and prefix are not
        // checked.
        logged = logged || l.find("resource limit in \"update\": more than 1000000 retained draws") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

// The bound covers all keys together. A save that would pass it stores nothing, and only one
// warning is logged.
TEST(StoreBound, ASaveThatWouldPassOneMiBStoresNothingAndWarnsOnce) {
    engine_core::log::Capture cap;
    // Key "k" + one letter at 0, a value of $len zero bytes at 16.
    qv_test::Guest g(qv_test::plugin_module(R"(
        (func (export "init") (drop (memory.grow (i32.const 31))))
        (func (export "save") (param $key i32) (param $len i32)
          (i32.store8 (i32.const 0) (i32.const 107))
          (i32.store8 (i32.const 1) (local.get $key))
          (call $host_save (i32.const 0) (i32.const 2) (i32.const 16) (local.get $len))))"));
    // plugin_id is the name the warning prints.
    g.state.plugin_id = "p";
    // init grows the memory by 31 pages, making room for a value of 1 MiB + 1 bytes at offset 16.
    g.run("init");
    const wasm::FuncType save_type{{wasm::ValType::I32, wasm::ValType::I32}, {}};
    const std::int32_t kib600 = 600 * 1024;
    // 600 KiB is 614,400 bytes, under 1,048,576 on its own, so "ka" is stored.
    g.call("save", save_type, {i32('a'), i32(kib600)});
    EXPECT_EQ(g.state.storage.size(), 1u);
    // Cleared so the final check shows that a later save set it.
    g.state.storage_dirty = false;
    // 614,400 + 614,400 = 1,228,800, over 1,048,576.
    g.call("save", save_type, {i32('b'), i32(kib600)});  // 1.2 MB together: refused
    g.call("save", save_type, {i32('c'), i32((1 << 20) + 1)});  // alone past the bound: refused before reading
    // The old 614,400 bytes of "ka" leave the total, so 615,400 bytes fit in their place.
    g.call("save", save_type, {i32('a'), i32(kib600 + 1000)});  // replacing within the bound: stored
    EXPECT_EQ(g.state.storage.size(), 1u);
    // Neither refused key left an entry.
    EXPECT_EQ(g.state.storage.count("kb"), 0u);
    EXPECT_EQ(g.state.storage["ka"].size(), static_cast<std::size_t>(kib600 + 1000));
    EXPECT_TRUE(g.state.storage_dirty);
    std::vector<std::string> warnings;
    for (const auto& l : cap.lines()) {
        if (starts_with(l, "WARN engine_plugins:")) warnings.push_back(l);
    }
    // Two saves were refused, yet exactly one WARN line is expected.
    EXPECT_EQ(warnings, std::vector<std::string>{"WARN engine_plugins: plugin 'p': almacén lleno (más de 1048576 "
                                                 "bytes); host_save no guarda nada"});
}

}  // namespace
