// The WebAssembly layer: compiling, linking, the start function, fuel, traps
// and the caller's memory.

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine_plugins/wasm.hpp"
#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
using qv_test::bytes_of;
using qv_test::f32;
using qv_test::i32;

// An empty FuncType is the () -> () signature; get_func only matches an export whose type is
// exactly equal, so this is what no-argument exports are looked up with.
const wasm::FuncType kVoid{};
const wasm::FuncType kI32ToI32{{wasm::ValType::I32}, {wasm::ValType::I32}};

// Text and binary are both handed over as raw bytes; the engine tells them apart itself, as the
// cases below that start with "\0asm" show.
wasm::Error compile(const wasm::Engine& engine, std::string_view text, wasm::Module* out) {
    auto b = bytes_of(text);
    return engine.compile(b.data(), b.size(), out);
}

// The store is built from engine and &state in the initializer list, so engine and state must stay
// declared before store. Reordering the members would hand the store an engine that has not been
// constructed yet.
struct Instance {
    // On a compile error the constructor returns early, leaving fuel unset and link_error empty.
    // Fuel is set before instantiate because the start function runs under the store's fuel.
    explicit Instance(std::string_view text, std::uint64_t fuel = 1'000'000) : store(engine, &state) {
        wasm::Module module;
        compile_error = compile(engine, text, &module);
        if (compile_error) return;
        store.set_fuel(fuel);
        link_error = store.instantiate(module, qv_test::host_linker());
    }
    // Looks the export up as () -> (). A missing or differently typed export becomes an error
    // string instead of a call.
    wasm::Error call(std::string_view name) {
        auto f = store.get_func(name, kVoid);
        if (!f) return "no export " + std::string(name);
        return store.call(*f);
    }

    wasm::Engine engine{wasm::Config{true}};
    engine_plugins::PluginState state;
    wasm::Store store;
    // An empty Error means success; otherwise it holds the one-line message, which is why tests
    // test it with if/ASSERT and read it with * and ->.
    wasm::Error compile_error;
    wasm::Error link_error;
};

TEST(RuntimeCompile, ReportsTheFormatsErrorsOnOneLine) {
    wasm::Engine engine{wasm::Config{true}};
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // The first two cases contain NUL bytes, so they need an explicit length; a plain literal
    // would end at the first \0. "(module (func" is 13 characters long, so column 14 is the end of
    // the input.
    const Case cases[] = {
        {std::string("\0asm\x01\0\0\0\x63\x00", 10), "invalid section code: 99"},
        {std::string("\0asm\x02\0\0\0", 8), "bad wasm file version"},
        {"(module (func $f (result i32) i64.const 1))", "module.wat:1:"},
        {"(module (func", "module.wat:1:14: error:"},
        {"(module (func) (func) (export \"a\" (func 0)) (export \"a\" (func 1)))", "duplicate export"},
        {"\xff\xfe garbage", "error"},
    };
    for (const auto& c : cases) {
        wasm::Module m;
        auto err = compile(engine, c.bytes, &m);
        ASSERT_TRUE(err) << c.bytes;
        EXPECT_NE(err->find(c.expected), std::string::npos) << *err;
        // A failed compile must yield one line of text with no newline, and it must leave the
        // module empty.
        EXPECT_EQ(err->find('\n'), std::string::npos) << *err;
        EXPECT_TRUE(m.empty());
    }
}

TEST(RuntimeCompile, TextAndItsBinaryFormRunAlike) {
    const auto text_bytes = qv_test::read_file(qv_test::text_plugin("counter"));
    const std::string text(text_bytes.begin(), text_bytes.end());
    const auto binary = qv_test::read_file(qv_test::binary_plugin("counter"));
    ASSERT_GE(binary.size(), 4u);
    ASSERT_EQ(std::string(binary.begin(), binary.begin() + 4), std::string("\0asm", 4));

    wasm::Engine engine{wasm::Config{true}};
    std::uint64_t used[2];
    for (int form = 0; form < 2; ++form) {
        wasm::Module m;
        // The text form goes through the helper, while the binary's vector is passed directly.
        auto err = form == 0 ? compile(engine, text, &m) : engine.compile(binary.data(), binary.size(), &m);
        ASSERT_FALSE(err) << *err;
        engine_plugins::PluginState state;
        wasm::Store store(engine, &state);
        store.set_fuel(1'000'000);
        ASSERT_FALSE(store.instantiate(m, qv_test::host_linker()));
        auto update = store.get_func("update", kVoid);
        ASSERT_TRUE(update);
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(store.call(*update));
        // Fuel used is the starting budget minus what remains after three update calls.
        used[form] = 1'000'000 - store.fuel();
        EXPECT_EQ(state.storage["count"], "3");
    }
    // Equal fuel for both forms shows the text reader produces the same code as the binary.
    EXPECT_EQ(used[0], used[1]);
}

// Deep nesting must not exhaust the host's stack in the text reader.
TEST(RuntimeCompile, DeeplyNestedTextIsRefusedNotACrash) {
    wasm::Engine engine{wasm::Config{true}};
    // Builds depth blocks, either folded "(block … )" or flat "block … end", inside one function.
    auto nested = [](int depth, bool folded) {
        std::string t = "(module (func";
        for (int i = 0; i < depth; ++i) t += folded ? " (block" : " block";
        for (int i = 0; i < depth; ++i) t += folded ? ")" : " end";
        return t + "))";
    };
    for (bool folded : {true, false}) {
        wasm::Module m;
        // 990 blocks, plus the enclosing module and func, stay under the 1000-level limit and must
        // compile.
        auto ok = compile(engine, nested(990, folded), &m);
        EXPECT_FALSE(ok) << *ok;
        // 100000 levels is refused with a fixed message that has no line or column.
        auto err = compile(engine, nested(100000, folded), &m);
        ASSERT_TRUE(err);
        EXPECT_EQ(*err, "module.wat: error: nesting deeper than 1000 levels");
    }
    // Strings and comments do not count; many blocks side by side are not nested.
    std::string wide = "(module (data \"" + std::string(5000, '(') + "\") (; (( ;) ;; ((((\n (func";
    for (int i = 0; i < 5000; ++i) wide += " (block) block end";
    wide += "))";
    wasm::Module m;
    EXPECT_FALSE(compile(engine, wide, &m));
}

// Whatever the bytes, compiling and instantiating report and never crash.
TEST(RuntimeCompile, ArbitraryBytesNeverCrash) {
    wasm::Engine engine{wasm::Config{true}};
    const auto valid = qv_test::read_file(qv_test::binary_plugin("counter"));
    // A fixed seed keeps each run's inputs the same.
    std::mt19937 rng(1234);
    int compiled = 0;
    for (int round = 0; round < 600; ++round) {
        std::vector<std::uint8_t> bytes;
        // Even rounds use 0 to 63 random bytes. Odd rounds take the valid counter binary and
        // overwrite 1 + round % 4 bytes; round is odd there, so that is 2 or 4 bytes. Positions
        // may repeat.
        if (round % 2 == 0) {
            bytes.resize(rng() % 64);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        } else {
            bytes = valid;
            for (int k = 0; k < 1 + round % 4; ++k) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        }
        wasm::Module m;
        if (engine.compile(bytes.data(), bytes.size(), &m)) continue;
        ++compiled;
        engine_plugins::PluginState state;
        wasm::Store store(engine, &state);
        // A small budget keeps any loop in a mutated module short.
        store.set_fuel(100'000);
        if (store.instantiate(m, qv_test::host_linker())) continue;
        if (auto f = store.get_func("update", kVoid)) (void)store.call(*f);
    }
    // At least one input must compile, so the instantiate and call paths are exercised too.
    EXPECT_GT(compiled, 0);
}

// Link errors name the import as "module"."field"; on a type clash they show both signatures, and
// for a non-function import they add its kind.
TEST(RuntimeLink, NamesTheImportThatDoesNotMatch) {
    struct Case {
        const char* module;
        const char* expected;
    };
    const Case cases[] = {
        {R"((module (import "env" "host_nothing" (func))))", R"(unknown import "env"."host_nothing")"},
        {R"((module (import "wasi" "host_dt" (func (result f32)))))", R"(unknown import "wasi"."host_dt")"},
        {R"((module (import "env" "host_dt" (func (result i32)))))",
         R"(import "env"."host_dt" is declared as () -> (i32) but the host function is () -> (f32))"},
        {R"((module (import "env" "host_log" (func (param i32)))))",
         R"(import "env"."host_log" is declared as (i32) -> () but the host function is (i32, i32) -> ())"},
        {R"((module (import "env" "memory" (memory 1))))", R"(unknown import "env"."memory" (memory))"},
    };
    for (const auto& c : cases) {
        Instance inst(c.module);
        ASSERT_FALSE(inst.compile_error) << *inst.compile_error;
        ASSERT_TRUE(inst.link_error) << c.module;
        EXPECT_NE(inst.link_error->find(c.expected), std::string::npos) << *inst.link_error;
    }
}

TEST(RuntimeLink, AnySubsetOfTheHostFunctionsLinks) {
    Instance none("(module)");
    EXPECT_FALSE(none.link_error);
    Instance some(R"((module (import "env" "host_quit" (func)) (import "env" "host_dt" (func (result f32)))))");
    EXPECT_FALSE(some.link_error) << *some.link_error;
}

// The start function runs inside instantiate, so its effects and failures show up in link_error
// and state.
TEST(RuntimeStart, RunsAfterInstantiationUnderTheStoresFuel) {
    // The start function may call host functions: the instance is complete.
    Instance quits(R"((module (import "env" "host_quit" (func $q)) (func $s call $q) (start $s)))");
    EXPECT_FALSE(quits.link_error);
    EXPECT_TRUE(quits.state.quit_requested);

    // With 10000 fuel the endless loop drains the budget to exactly 0 during instantiation.
    Instance endless(R"((module (func $s (loop $l br $l)) (start $s)))", 10'000);
    ASSERT_TRUE(endless.link_error);
    EXPECT_NE(endless.link_error->find("out of fuel in the start function"), std::string::npos)
        << *endless.link_error;
    EXPECT_EQ(endless.store.fuel(), 0u);

    Instance traps(R"((module (func $s unreachable) (start $s)))");
    ASSERT_TRUE(traps.link_error);
    EXPECT_EQ(*traps.link_error, "trap in the start function: unreachable executed");

    // A host function can be the start function itself.
    Instance host_start(R"((module (import "env" "host_quit" (func $q)) (start $q)))");
    EXPECT_FALSE(host_start.link_error);
    EXPECT_TRUE(host_start.state.quit_requested);
}

// The start function and a later call share one budget, counted exactly.
TEST(RuntimeFuel, StartAndCallShareOneExactBudget) {
    // $burn counts n down to 0, so the start function loops 300 times and init loops 500 times.
    const char* module = R"((module
        (func $burn (param $n i32)
          (loop $l (local.set $n (i32.sub (local.get $n) (i32.const 1))) (br_if $l (local.get $n))))
        (func $s (call $burn (i32.const 300)))
        (start $s)
        (func (export "init") (call $burn (i32.const 500)))))";
    const std::uint64_t big = 1'000'000;
    Instance probe(module, big);
    ASSERT_FALSE(probe.link_error);
    const std::uint64_t start_cost = big - probe.store.fuel();
    ASSERT_FALSE(probe.call("init"));
    // The fuel init used is the budget minus the start's cost minus what remains.
    const std::uint64_t init_cost = big - start_cost - probe.store.fuel();
    // Each loop round executes several instructions, so each cost must be above four units per
    // round.
    EXPECT_GT(start_cost, 300u * 4);
    EXPECT_GT(init_cost, 500u * 4);

    // A budget of exactly start_cost + init_cost lets both finish and leaves 0.
    Instance exact(module, start_cost + init_cost);
    ASSERT_FALSE(exact.link_error);
    EXPECT_FALSE(exact.call("init"));
    EXPECT_EQ(exact.store.fuel(), 0u);

    // One unit short, the start function still finishes because it runs first, and only init runs
    // out.
    Instance short_by_one(module, start_cost + init_cost - 1);
    ASSERT_FALSE(short_by_one.link_error);
    auto err = short_by_one.call("init");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "out of fuel in \"init\": the budget of instructions ran out");
}

TEST(RuntimeFuel, AStoreRunsAgainAfterRunningOut) {
    Instance inst(R"((module
        (global $n (mut i32) (i32.const 0))
        (func (export "spin") (loop $l br $l))
        (func (export "tick") (global.set $n (i32.add (global.get $n) (i32.const 1))))
        (func (export "count") (result i32) global.get $n)))",
                  5'000);
    ASSERT_FALSE(inst.link_error);
    // The endless loop spends all 5000 units.
    ASSERT_TRUE(inst.call("spin"));
    EXPECT_EQ(inst.store.fuel(), 0u);
    // Without fuel even a short call fails; with fuel the store works as before.
    EXPECT_TRUE(inst.call("tick"));
    inst.store.set_fuel(5'000);
    EXPECT_FALSE(inst.call("tick"));
    auto count = inst.store.get_func("count", wasm::FuncType{{}, {wasm::ValType::I32}});
    ASSERT_TRUE(count);
    // The result starts at -1, so a call that left it unwritten would not pass as 1.
    wasm::Val r = i32(-1);
    ASSERT_FALSE(inst.store.call(*count, nullptr, &r));
    EXPECT_EQ(r.i32, 1);
}

TEST(RuntimeTrap, DescribesWhatTrappedAndRecovers) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // The memory is one page of 65536 bytes, so a 4-byte load at 65535 runs past the end. "call
    // $f" recurses without end, and index 7 lies outside a table of size 1.
    const Case cases[] = {
        {"unreachable", "trap in \"f\": unreachable executed"},
        {"(drop (i32.div_s (i32.const 1) (i32.const 0)))", "trap in \"f\": integer divide by zero"},
        {"(drop (i32.load (i32.const 65535)))", "trap in \"f\": out of bounds memory access"},
        {"call $f", "trap in \"f\": call stack exhausted"},
        {"(call_indirect (i32.const 7))", "trap in \"f\": undefined table index"},
    };
    for (const auto& c : cases) {
        const std::string module = std::string("(module (memory 1) (table 1 funcref) (func $f (export \"f\") ") +
                                   c.body + ") (func (export \"ok\")))";
        Instance inst(module);
        ASSERT_FALSE(inst.compile_error) << *inst.compile_error;
        ASSERT_FALSE(inst.link_error) << *inst.link_error;
        auto err = inst.call("f");
        ASSERT_TRUE(err) << c.body;
        // rfind at position 0 checks that the message starts with the expected text; more text may
        // follow.
        EXPECT_EQ(err->rfind(c.expected, 0), 0u) << *err;
        // After each trap the same store must still run the "ok" export.
        EXPECT_FALSE(inst.call("ok")) << "store unusable after: " << c.body;
    }
}

TEST(RuntimeExports, FunctionsAreFoundOnlyWithTheirExactType) {
    Instance inst(R"((module
        (memory (export "init") 1)
        (func (export "update") (param i32))
        (func (export "id") (param i32) (result i32) local.get 0)))");
    ASSERT_FALSE(inst.link_error);
    // "init" is a memory, not a function, so a function lookup under that name finds nothing.
    // "update" takes an i32, so it fails the () -> () lookup.
    EXPECT_FALSE(inst.store.get_func("init", kVoid));
    EXPECT_FALSE(inst.store.get_func("update", kVoid));
    EXPECT_FALSE(inst.store.get_func("missing", kVoid));
    auto id = inst.store.get_func("id", kI32ToI32);
    ASSERT_TRUE(id);
    wasm::Val arg = i32(-42), r = i32(0);
    ASSERT_FALSE(inst.store.call(*id, &arg, &r));
    EXPECT_EQ(r.i32, -42);
}

TEST(RuntimeMemory, OnlyAnUnsharedMemoryNamedMemoryCounts) {
    Instance plain(R"((module (memory (export "memory") 2)))");
    ASSERT_TRUE(plain.store.memory());
    // Two pages are 131072 bytes.
    EXPECT_EQ(plain.store.memory()->size, 2u * 65536);

    // A shared memory compiles and links, but memory() ignores it.
    Instance shared(R"((module (memory (export "memory") 1 1 shared)))");
    EXPECT_FALSE(shared.compile_error) << *shared.compile_error;
    EXPECT_FALSE(shared.link_error);
    EXPECT_FALSE(shared.store.memory());

    Instance other_name(R"((module (memory (export "mem") 1)))");
    EXPECT_FALSE(other_name.store.memory());

    Instance not_memory(R"((module (global (export "memory") i32 (i32.const 0))))");
    EXPECT_FALSE(not_memory.store.memory());
}

TEST(RuntimeMemory, GrowthIsSeenAtOnce) {
    Instance inst(R"((module (memory (export "memory") 1)
        (func (export "grow") (drop (memory.grow (i32.const 3))))))");
    ASSERT_FALSE(inst.call("grow"));
    ASSERT_TRUE(inst.store.memory());
    // Growing by 3 from one page gives 4 pages, 262144 bytes, visible right after the call.
    EXPECT_EQ(inst.store.memory()->size, 4u * 65536);
}

}  // namespace
