// Every way a call can end, on every tier against the interpreter: the same
// text, the same fuel left, the same result bits and the same memory.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_plugins/wasm.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "jit/limits.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
namespace jit = engine_plugins::wasm::jit;

struct End {
    std::string text;  // the error line, or "ok"
    std::int32_t result = 0;
    std::uint64_t fuel = 0;
    std::uint64_t memory_hash = 0;
    std::vector<std::uint8_t> memory;
};

void host_note(wasm::Caller& caller, const wasm::Val* args, wasm::Val*) {
    static_cast<std::vector<std::int32_t>*>(caller.data())->push_back(args[0].i32);
}

const wasm::Linker& linker() {
    static const wasm::Linker l = [] {
        wasm::Linker l;
        l.define("env", "note", {{wasm::ValType::I32}, {}}, host_note);
        return l;
    }();
    return l;
}

constexpr std::uint64_t kFuel = 50'000'000;

// Runs the export "run" () -> i32 of `wat` on one engine.
End run_on(const jit::Engine& engine, const std::string& wat, bool* compiled = nullptr) {
    jit::Module module;
    End end;
    if (auto err = engine.compile(reinterpret_cast<const std::uint8_t*>(wat.data()), wat.size(), &module)) {
        end.text = "compile: " + *err;
        return end;
    }
    std::vector<std::int32_t> notes;
    jit::Store store(engine, &notes);
    store.set_fuel(kFuel);
    if (auto err = store.instantiate(module, linker())) {
        end.text = "instantiate: " + *err;
        return end;
    }
    if (compiled) *compiled = store.compiled();
    auto f = store.get_func("run", wasm::FuncType{{}, {wasm::ValType::I32}});
    if (!f) {
        end.text = "no export";
        return end;
    }
    wasm::Val result{};
    end.text = store.call(*f, nullptr, &result).value_or("ok");
    end.result = end.text == "ok" ? result.i32 : 0;
    end.fuel = store.fuel();
    std::uint64_t h = 1469598103934665603ull;
    for (std::int32_t n : notes) h = (h ^ static_cast<std::uint32_t>(n)) * 1099511628211ull;
    if (auto m = store.memory()) {
        for (std::uint64_t i = 0; i < m->size; ++i) h = (h ^ m->data[i]) * 1099511628211ull;
        end.memory.assign(m->data, m->data + m->size);
    }
    end.memory_hash = h;
    return end;
}

// `wat` with a function of nops, never called, before its first function:
// it takes the whole of what one compile optimises with the full pipeline,
// so that the optimised tier makes every other function with the light one.
std::string past_the_full_budget(const std::string& wat) {
    // The first "(func" of the module's own fields, not of a type or an
    // import, nor inside a string.
    std::size_t at = 0;
    for (int depth = 0; at < wat.size(); ++at) {
        if (wat[at] == '"') {
            while (++at < wat.size() && wat[at] != '"') {
                if (wat[at] == '\\') ++at;
            }
        } else if (wat[at] == ')') {
            --depth;
        } else if (wat[at] == '(') {
            if (depth++ == 1 && wat.compare(at, 5, "(func") == 0) break;
        }
    }
    if (at >= wat.size()) {
        ADD_FAILURE() << "no function in the module";
        return wat;
    }
    std::string pad = "(func $past_the_budget";
    for (std::uint64_t i = 0; i < jit::detail::kFullyOptimisedOperators; ++i) pad += " nop";
    return wat.substr(0, at) + pad + ")\n" + wat.substr(at);
}

// The tiers a module is compared on: each of them, and the optimised one
// with the light pipeline.
struct Variant {
    jit::Tier tier;
    bool light;
    std::string name() const { return "tier " + std::to_string(static_cast<int>(tier)) + (light ? " (light)" : ""); }
};
const Variant kVariants[] = {
    {jit::Tier::Baseline, false}, {jit::Tier::Quick, false}, {jit::Tier::Optimised, false}, {jit::Tier::Optimised, true}};

// Checks `wat` ends alike on every tier and returns the interpreter's end.
End expect_alike(const std::string& name, const std::string& wat) {
    const jit::Engine interp{wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Interpreter};
    const End ref = run_on(interp, wat);
    for (const Variant& v : kVariants) {
        const jit::Engine engine{wasm::Config{true}, v.tier};
        bool compiled = false;
        const End end = run_on(engine, v.light ? past_the_full_budget(wat) : wat, &compiled);
        const std::string where = name + " on " + v.name();
        EXPECT_TRUE(compiled) << where;
        EXPECT_EQ(end.text, ref.text) << where;
        EXPECT_EQ(end.result, ref.result) << where;
        EXPECT_EQ(end.fuel, ref.fuel) << where;
        EXPECT_EQ(end.memory_hash, ref.memory_hash) << where;
    }
    return ref;
}

struct TrapCase {
    const char* name;
    const char* body;  // the body of "run", in a module with a memory, a table and a passive segment
    const char* text;  // what the interpreter says
};

// One case per kind of trap compiled code can leave with.
const TrapCase kTraps[] = {
    {"unreachable", "(i32.store (i32.const 0) (i32.const 7)) unreachable", "unreachable executed"},
    {"divide_by_zero", "(i32.div_s (i32.const 7) (i32.const 0))", "integer divide by zero"},
    {"divide_overflow", "(i32.div_s (i32.const 0x80000000) (i32.const -1))", "integer overflow"},
    {"truncate_nan", "(i32.trunc_f32_s (f32.const nan))", "invalid conversion to integer"},
    {"truncate_overflow", "(i32.trunc_f64_u (f64.const -1))", "integer overflow"},
    {"load_out_of_bounds", "(i32.load offset=4 (i32.const 65534))",
     "out of bounds memory access: access at 65538+4 >= max value 65536"},
    {"undefined_element", "(call_indirect (type $i) (i32.const 9))", "undefined table index"},
    {"uninitialized_element", "(call_indirect (type $i) (i32.const 2))", "uninitialized table element"},
    {"signature_mismatch", "(call_indirect (type $i) (i32.const 1))", "indirect call signature mismatch"},
    {"fill_out_of_bounds", "(memory.fill (i32.const 65000) (i32.const 1) (i32.const 537)) (i32.const 0)",
     "out of bounds memory access: memory.fill out of bounds"},
    {"copy_out_of_bounds", "(memory.copy (i32.const 0) (i32.const 65000) (i32.const 537)) (i32.const 0)",
     "out of bounds memory access: memory.copy out of bound"},
    {"init_out_of_bounds", "(memory.init $d (i32.const 0) (i32.const 2) (i32.const 3)) (i32.const 0)",
     "out of bounds memory access: memory.init out of bounds"},
    {"init_after_drop", "(data.drop $d) (memory.init $d (i32.const 0) (i32.const 0) (i32.const 1)) (i32.const 0)",
     "out of bounds memory access: memory.init out of bounds"},
    {"call_stack_exhausted", "(call $deep (i32.const 0))", "call stack exhausted"},
};

std::string trap_module(const char* body) {
    return std::string(R"((module
        (type $i (func (result i32)))
        (import "env" "note" (func $note (param i32)))
        (memory (export "memory") 1)
        (table 3 funcref)
        (elem (i32.const 0) $seven $wrong)
        (data $d "abc")
        (func $seven (result i32) (i32.const 7))
        (func $wrong (param i32) (result i32) (local.get 0))
        (func $deep (param $n i32) (result i32)
          (i32.store (i32.const 16) (local.get $n))
          (call $note (local.get $n))
          (call $deep (i32.add (local.get $n) (i32.const 1))))
        (func (export "run") (result i32) )") +
           body + "))";
}

TEST(TiersAlike, EveryTrapEndsWithTheInterpretersText) {
    for (const TrapCase& c : kTraps) {
        const End ref = expect_alike(c.name, trap_module(c.body));
        EXPECT_EQ(ref.text, std::string("trap in \"run\": ") + c.text) << c.name;
    }
}

// An index at the table's edge, on tables of one and two entries and on one
// of 256 entries, which fills its mapping exactly: the last entry calls, the
// size and the largest index are out of the table, whatever lies past it.
TEST(TiersAlike, CallIndirectAtTheTablesEdge) {
    struct Case {
        int size;
        std::int64_t index;
        const char* text;
    };
    const Case cases[] = {
        {1, 0, "ok"},   {1, 1, "undefined table index"},   {1, 0xFFFFFFFF, "undefined table index"},
        {2, 1, "ok"},   {2, 2, "undefined table index"},   {2, 0xFFFFFFFF, "undefined table index"},
        {256, 255, "ok"}, {256, 256, "undefined table index"}, {256, 0xFFFFFFFF, "undefined table index"},
    };
    for (const Case& c : cases) {
        std::string refs;
        for (int i = 0; i < c.size; ++i) refs += " $seven";
        // The index comes from a mutable global, so that no tier knows it
        // while compiling.
        const std::string wat = "(module (type $i (func (result i32)))"
                                "(table funcref (elem" + refs + "))"
                                "(global $at (mut i32) (i32.const " + std::to_string(c.index) + "))"
                                "(func $seven (result i32) (i32.const 7))"
                                "(func (export \"run\") (result i32) (call_indirect (type $i) (global.get $at))))";
        const std::string name = std::to_string(c.index) + " in a table of " + std::to_string(c.size);
        const End ref = expect_alike(name, wat);
        const std::string text = c.text;
        EXPECT_EQ(ref.text, text == "ok" ? text : "trap in \"run\": " + text) << name;
        if (text == "ok") {
            EXPECT_EQ(ref.result, 7) << name;
        }
    }
}

// Values in registers when an operator calls one of the runtime's helpers
// (bulk memory, data.drop, memory.grow, the conversions done in C): an i32
// product and a double are pending on the operand stack, outside any block,
// around each, and both come out as the interpreter computes them. Memory holds the i32 7 at 0, the double 2.5 at
// 8, the float -3.75 at 16 and the i64 12345 at 24.
TEST(TiersAlike, ValuesPendingAroundAHelperCallKeepTheirValues) {
    struct Case {
        const char* name;
        const char* helper;  // instructions leaving one i32, one of which calls a helper
        std::int32_t result;  // 7 * 3 + (2.5 * 2 + the helper's i32)
    };
    const Case cases[] = {
        {"data.drop", "(data.drop $d) (i32.const 1)", 27},
        {"memory.init",
         "(memory.init $d (i32.const 100) (i32.const 0) (i32.const 3)) (i32.load8_u (i32.const 101))", 124},
        {"memory.fill",
         "(memory.fill (i32.const 200) (i32.const 5) (i32.const 4)) (i32.load8_u (i32.const 203))", 31},
        {"memory.copy",
         "(memory.copy (i32.const 300) (i32.const 0) (i32.const 4)) (i32.load (i32.const 300))", 33},
        {"memory.grow", "(memory.grow (i32.const 1))", 27},
        {"i64.trunc_f64_u", "(i32.wrap_i64 (i64.trunc_f64_u (f64.load (i32.const 8))))", 28},
        {"i32.trunc_sat_f32_s", "(i32.trunc_sat_f32_s (f32.load (i32.const 16)))", 23},
        {"i32.trunc_sat_f32_u", "(i32.trunc_sat_f32_u (f32.load (i32.const 16)))", 26},
        {"i64.trunc_sat_f64_s", "(i32.wrap_i64 (i64.trunc_sat_f64_s (f64.load (i32.const 8))))", 28},
        {"i64.trunc_sat_f64_u", "(i32.wrap_i64 (i64.trunc_sat_f64_u (f64.load (i32.const 8))))", 28},
        {"f64.convert_i64_u", "(i32.trunc_f64_s (f64.convert_i64_u (i64.load (i32.const 24))))", 12371},
        {"f32.convert_i64_u", "(i32.trunc_f32_s (f32.convert_i64_u (i64.load (i32.const 24))))", 12371},
    };
    for (const Case& c : cases) {
        const std::string wat = std::string(R"((module (memory (export "memory") 1)
            (data (i32.const 0) "\07\00\00\00\00\00\00\00\00\00\00\00\00\00\04\40\00\00\70\c0\00\00\00\00\39\30")
            (data $d "abc")
            (func (export "run") (result i32)
              (i32.mul (i32.load (i32.const 0)) (i32.const 3))
              (f64.mul (f64.load (i32.const 8)) (f64.const 2)) )") +
                                c.helper + " f64.convert_i32_s f64.add i32.trunc_f64_s i32.add))";
        const End ref = expect_alike(c.name, wat);
        EXPECT_EQ(ref.text, "ok") << c.name;
        EXPECT_EQ(ref.result, c.result) << c.name;
    }
}

// A frame that declares no locals holds many values across its calls: the
// value stack's bound stops it at the depth, fuel and memory the
// interpreter stops at; with fewer values the depth's bound stops it first.
TEST(TiersAlike, TheValueStackBoundTripsAtTheSameDepthWithoutLocals) {
    for (int values : {1100, 1047, 1040, 300}) {
        std::string held;
        for (int i = 0; i < values; ++i) held += "(i32.const 1) ";
        const std::string wat = R"((module (memory (export "memory") 1)
            (func $hold (param i32) (result i32)
              (i32.store (i32.const 0) (local.get 0))
              (block (result i32) )" + held + R"((call $hold (i32.add (local.get 0) (i32.const 1))) (br 0)))
            (func (export "run") (result i32) (call $hold (i32.const 0)))))";
        const End ref = expect_alike("holding " + std::to_string(values) + " values", wat);
        EXPECT_EQ(ref.text, "trap in \"run\": call stack exhausted");
    }
    // The values held as operands of a sum that the call completes.
    std::string gets, adds;
    for (int i = 0; i < 1100; ++i) {
        gets += "(local.get $n) ";
        adds += "(i32.add) ";
    }
    const End ref = expect_alike("a sum of 1100 values around the call", R"((module (memory (export "memory") 1)
        (func $f (param $n i32) (result i32)
          (i32.store (i32.const 0) (local.get $n)) )" + gets +
        "(call $f (i32.add (local.get $n) (i32.const 1))) " + adds + R"()
        (func (export "run") (result i32) (call $f (i32.const 0)))))");
    EXPECT_EQ(ref.text, "trap in \"run\": call stack exhausted");
}

// NaN results keep the interpreter's bits on every tier, whether their
// operands are constants the optimiser may fold or values from memory
// (the word at 0 and the global hold 1, the word at 4 a negative NaN with
// every payload bit).
struct FloatCase {
    const char* name;
    const char* body;  // an i32: the bits of a float result
};
const FloatCase kFloats[] = {
    {"select_keeps_a_constant_nan",
     "(i32.reinterpret_f32 (select (f32.const -nan:0x7fffff) (f32.add (f32.const -nan:0x7fffff) (f32.const 1))"
     " (i32.load (i32.const 0))))"},
    {"select_takes_the_folded_sum",
     "(i32.reinterpret_f32 (select (f32.const -nan:0x7fffff) (f32.add (f32.const -nan:0x7fffff) (f32.const 1))"
     " (i32.const 0)))"},
    {"select_by_a_global",
     "(i32.reinterpret_f32 (select (f32.const -nan:0x7fffff) (f32.add (f32.const -nan:0x7fffff) (f32.const 1))"
     " (global.get $one)))"},
    {"constant_sum", "(i32.reinterpret_f32 (f32.add (f32.const -nan:0x7fffff) (f32.const 1)))"},
    {"constant_product_by_one", "(i32.reinterpret_f32 (f32.mul (f32.const nan:0x200000) (f32.const 1)))"},
    {"loaded_product_by_one", "(i32.reinterpret_f32 (f32.mul (f32.load (i32.const 4)) (f32.const 1)))"},
    {"loaded_sum_with_negative_zero", "(i32.reinterpret_f32 (f32.add (f32.load (i32.const 4)) (f32.const -0)))"},
    {"constant_quotient", "(i32.reinterpret_f32 (f32.div (f32.const 0) (f32.const 0)))"},
    {"constant_square_root", "(i32.reinterpret_f32 (f32.sqrt (f32.const -1)))"},
    {"constant_floor", "(i32.reinterpret_f32 (f32.floor (f32.const -nan:0x1)))"},
    {"constant_minimum", "(i32.reinterpret_f32 (f32.min (f32.const -nan:0x7fffff) (f32.const 1)))"},
    {"negated_sum", "(i32.reinterpret_f32 (f32.neg (f32.add (f32.const -nan:0x7fffff) (f32.const 1))))"},
    {"sign_of_a_sum", "(i32.reinterpret_f32 (f32.copysign (f32.sub (f32.const inf) (f32.const inf)) (f32.const -1)))"},
    {"demoted_constant", "(i32.reinterpret_f32 (f32.demote_f64 (f64.const -nan:0xfffffffffffff)))"},
    {"promoted_constant", "(i32.wrap_i64 (i64.shr_u (i64.reinterpret_f64 (f64.promote_f32 (f32.const -nan:0x7fffff)))"
     " (i64.const 29)))"},
    {"double_sum_kept_in_a_local",
     "(local $x f64) (local.set $x (f64.sub (f64.const -nan:0xfffffffffffff) (f64.const 2)))"
     " (i32.wrap_i64 (i64.shr_u (i64.reinterpret_f64 (local.get $x)) (i64.const 32)))"},
};

TEST(TiersAlike, NanResultsKeepTheInterpretersBits) {
    for (const FloatCase& c : kFloats) {
        expect_alike(c.name, std::string(R"((module (memory (export "memory") 1)
            (data (i32.const 0) "\01\00\00\00\ff\ff\ff\ff")
            (global $one (mut i32) (i32.const 1))
            (func (export "run") (result i32) )") + c.body + "))");
    }
}

// Every float operator on NaNs of every sign and payload, signalling ones
// included (and on values that make a NaN), with its operands written as
// constants, loaded, set into a local or a global just before (which the
// optimiser folds once it sees through them) or passed to a small function
// it may inline; each result seen a different way: reinterpreted, stored as
// a float, through a local, a global, a block's result or a call. Each
// case writes its bits to a slot of its own, compared slot by slot with the
// interpreter's on every tier.
struct Bits {
    std::uint64_t bits;
    const char* literal;
};
const Bits kF32Values[] = {{0x7fc00000u, "nan"},         {0xffc00000u, "-nan"},          {0x7fa00001u, "nan:0x200001"},
                           {0xffffffffu, "-nan:0x7fffff"}, {0x7f800001u, "nan:0x1"},      {0xff812345u, "-nan:0x12345"},
                           {0x7f800000u, "inf"},         {0xff800000u, "-inf"},          {0x00000000u, "0"},
                           {0x80000000u, "-0"},          {0x3f800000u, "1"},             {0x00000001u, "0x1p-149"}};
const Bits kF64Values[] = {{0x7ff8000000000000ull, "nan"},
                           {0xfff8000000000000ull, "-nan"},
                           {0x7ff4000000000001ull, "nan:0x4000000000001"},
                           {0xffffffffffffffffull, "-nan:0xfffffffffffff"},
                           {0x7ff0000000000001ull, "nan:0x1"},
                           {0xfff0000012345678ull, "-nan:0x12345678"},
                           {0x7ff0000000000000ull, "inf"},
                           {0xfff0000000000000ull, "-inf"},
                           {0, "0"},
                           {0x8000000000000000ull, "-0"},
                           {0x3ff0000000000000ull, "1"},
                           {1, "0x1p-1074"}};
constexpr std::size_t kValueCount = std::size(kF32Values);
static_assert(std::size(kF64Values) == kValueCount);
// Where the values lie in memory, and a word holding 1; results from 0.
constexpr std::uint32_t kF32Table = 60000, kF64Table = 60000 + 4 * kValueCount, kOneAt = kF64Table + 8 * kValueCount;

enum class Source { Constant, Loaded, Local, Global, Argument };
const char* const kSourceNames[] = {"constant", "loaded", "local", "global", "argument"};

class NanCases {
public:
    // A case: `op` with $a (and $b) for its operands, of values a and b.
    void add(bool wide, const std::string& op, std::size_t a, std::size_t b, Source s, bool result_wide) {
        const std::string t = wide ? "f64" : "f32";
        const std::size_t k = names_.size();
        const Bits& va = (wide ? kF64Values : kF32Values)[a];
        const Bits& vb = (wide ? kF64Values : kF32Values)[b];
        std::string setup, e = op;
        auto literal = [&](const Bits& v) { return "(" + t + ".const " + v.literal + ")"; };
        auto place = [&](const char* name, std::size_t index, const Bits& v) {
            std::string x;
            switch (s) {
                case Source::Constant: x = literal(v); break;
                case Source::Loaded:
                    x = "(" + t + ".load (i32.const " +
                        std::to_string(wide ? kF64Table + 8 * index : kF32Table + 4 * index) + "))";
                    break;
                case Source::Local:
                    setup += "(local.set $" + std::string(name) + "_" + t + " " + literal(v) + ")";
                    x = "(local.get $" + std::string(name) + "_" + t + ")";
                    break;
                case Source::Global:
                    setup += "(global.set $" + std::string(name) + "_" + t + " " + literal(v) + ")";
                    x = "(global.get $" + std::string(name) + "_" + t + ")";
                    break;
                case Source::Argument: x = std::string("(local.get $") + name + ")"; break;
            }
            replace(e, std::string("$") + name, x);
        };
        place("a", a, va);
        place("b", b, vb);
        if (s == Source::Argument) {
            // The operator in a function of its own, called with constants.
            const std::string h = "$h" + std::to_string(k);
            helpers_ += "(func " + h + " (param $a " + t + ") (param $b " + t + ") (result " + (result_wide ? "f64" : "f32") +
                        ") " + e + ")\n";
            e = "(call " + h + " " + literal(va) + " " + literal(vb) + ")";
        }
        const std::string rt = result_wide ? "f64" : "f32";
        const std::string at = "(i32.const " + std::to_string(8 * k) + ")";
        auto bits = [&](const std::string& v) {
            return result_wide ? "(i64.reinterpret_f64 " + v + ")" : "(i64.extend_i32_u (i32.reinterpret_f32 " + v + "))";
        };
        std::string body;
        switch (k % 6) {
            case 0: body = "(i64.store " + at + " " + bits(e) + ")"; break;
            case 1: body = "(" + rt + ".store " + at + " " + e + ")"; break;
            case 2: body = "(local.set $r_" + rt + " " + e + ") (i64.store " + at + " " + bits("(local.get $r_" + rt + ")") + ")"; break;
            case 3: body = "(global.set $r_" + rt + " " + e + ") (i64.store " + at + " " + bits("(global.get $r_" + rt + ")") + ")"; break;
            case 4: body = "(i64.store " + at + " " + bits("(block (result " + rt + ") " + e + " (br 0))") + ")"; break;
            default: body = "(i64.store " + at + " " + bits("(call $id_" + rt + " " + e + ")") + ")"; break;
        }
        bodies_ += setup + body + "\n";
        names_.push_back(t + " " + op + " on " + kSourceNames[static_cast<int>(s)] + " a=" + va.literal + " b=" +
                         vb.literal);
        if (names_.size() % 48 == 0) close_chunk();
    }

    std::string module() {
        close_chunk();
        std::string data;
        auto bytes = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "\\%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
                data += hex;
            }
        };
        for (const Bits& v : kF32Values) bytes(v.bits, 4);
        for (const Bits& v : kF64Values) bytes(v.bits, 8);
        bytes(1, 4);
        std::string m = "(module (memory (export \"memory\") 1)\n(data (i32.const " + std::to_string(kF32Table) +
                        ") \"" + data + "\")\n";
        for (const char* g : {"a", "b", "r"}) {
            for (const char* t : {"f32", "f64"}) {
                m += std::string("(global $") + g + "_" + t + " (mut " + t + ") (" + t + ".const 0))\n";
            }
        }
        m += "(func $id_f32 (param f32) (result f32) (local.get 0))\n(func $id_f64 (param f64) (result f64) (local.get 0))\n";
        m += helpers_ + chunks_ + "(func (export \"run\") (result i32)\n";
        for (int i = 0; i < chunk_count_; ++i) m += "(call $c" + std::to_string(i) + ")\n";
        return m + "(i32.const 0)))\n";
    }
    const std::vector<std::string>& names() const { return names_; }

private:
    static void replace(std::string& s, const std::string& from, const std::string& to) {
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    }
    void close_chunk() {
        if (bodies_.empty()) return;
        chunks_ += "(func $c" + std::to_string(chunk_count_++) +
                   " (local $a_f32 f32) (local $b_f32 f32) (local $a_f64 f64) (local $b_f64 f64) (local $r_f32 f32)"
                   " (local $r_f64 f64)\n" +
                   bodies_ + ")\n";
        bodies_.clear();
    }
    std::vector<std::string> names_;
    std::string bodies_, chunks_, helpers_;
    int chunk_count_ = 0;
};

TEST(TiersAlike, EveryFloatOperatorKeepsTheInterpretersNanBits) {
    NanCases cases;
    const Source sources[] = {Source::Constant, Source::Loaded, Source::Local, Source::Global, Source::Argument};
    // The operands that make or carry NaNs: every NaN, infinity and zero;
    // the second operand also 1 and -0, the identities folding likes.
    const std::size_t firsts[] = {0, 1, 2, 3, 4, 5, 6, 8};
    const std::size_t seconds[] = {10, 9, 6, 8, 1, 2};
    for (bool wide : {false, true}) {
        const std::string t = wide ? "f64" : "f32";
        for (Source s : sources) {
            for (const char* op : {"add", "sub", "mul", "div", "min", "max", "copysign"}) {
                for (std::size_t a : firsts) {
                    for (std::size_t b : seconds) cases.add(wide, "(" + t + "." + op + " $a $b)", a, b, s, wide);
                }
            }
            for (const char* op : {"neg", "abs", "sqrt", "ceil", "floor", "trunc", "nearest"}) {
                for (std::size_t a = 0; a < kValueCount; ++a) cases.add(wide, "(" + t + "." + op + " $a)", a, a, s, wide);
            }
            for (std::size_t a = 0; a < kValueCount; ++a) {
                // Conversions, sign operations of arithmetic results, and
                // selects of NaNs by a known and by a loaded condition.
                cases.add(wide, wide ? "(f32.demote_f64 $a)" : "(f64.promote_f32 $a)", a, a, s, !wide);
                cases.add(wide, wide ? "(f32.demote_f64 (f64.add $a $b))" : "(f64.promote_f32 (f32.mul $a $b))", a, 10, s,
                          !wide);
                cases.add(wide, "(" + t + ".neg (" + t + ".add $a $b))", a, 10, s, wide);
                cases.add(wide, "(" + t + ".abs (" + t + ".sub $a $b))", a, 9, s, wide);
                cases.add(wide, "(" + t + ".copysign (" + t + ".mul $a $b) (" + t + ".const -1))", a, 10, s, wide);
                cases.add(wide, "(" + t + ".copysign (" + t + ".const 1) $a)", a, a, s, wide);
                cases.add(wide, "(select $a (" + t + ".add $a $b) (i32.const 1))", a, 10, s, wide);
                cases.add(wide, "(select $a (" + t + ".add $a $b) (i32.const 0))", a, 10, s, wide);
                cases.add(wide, "(select $a $b (i32.load (i32.const " + std::to_string(kOneAt) + ")))", a, 2, s, wide);
                cases.add(wide, "(select (" + t + ".min $a $b) $b (i32.eqz (i32.load (i32.const " +
                                    std::to_string(kOneAt) + "))))", a, 3, s, wide);
            }
        }
    }
    const std::string wat = cases.module();
    ASSERT_LT(cases.names().size() * 8, std::size_t{kF32Table});
    const jit::Engine interp{wasm::Config{true}, jit::Tier::BySize, wasm::EngineKind::Interpreter};
    const End ref = run_on(interp, wat);
    ASSERT_EQ(ref.text, "ok");
    for (const Variant& v : kVariants) {
        const jit::Engine engine{wasm::Config{true}, v.tier};
        bool compiled = false;
        const End end = run_on(engine, v.light ? past_the_full_budget(wat) : wat, &compiled);
        const std::string where = v.name();
        EXPECT_TRUE(compiled) << where;
        ASSERT_EQ(end.text, "ok") << where;
        ASSERT_EQ(end.memory.size(), ref.memory.size()) << where;
        int shown = 0;
        for (std::size_t k = 0; k < cases.names().size(); ++k) {
            std::uint64_t want, got;
            std::memcpy(&want, ref.memory.data() + 8 * k, 8);
            std::memcpy(&got, end.memory.data() + 8 * k, 8);
            if (want != got && shown++ < 20) {
                ADD_FAILURE() << where << ": " << cases.names()[k] << " gives 0x" << std::hex << got
                              << ", the interpreter 0x" << want;
            }
        }
        EXPECT_EQ(shown, 0) << where << ": cases that differ";
    }
}

}  // namespace
