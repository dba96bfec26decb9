#pragma once

// Random valid modules in the text format, made to stress what compiled code
// most easily gets wrong: deep operand stacks held across calls and
// branches, locals set while earlier reads of them are still on the stack,
// values carried by br_if and br_table, multi-value blocks and calls, every
// numeric operator with NaN payloads among its operands, bulk memory,
// call_indirect into a table with holes and a wrong signature, and frames
// that recurse until the value stack or the depth gives out.
//
// A body is a list of statements, each leaving the operand stack as it found
// it; loops, ifs and blocks hold lists of their own. So any statement can be
// dropped and the module stays valid, which is how a mismatch is minimised.
// Calls go only to functions defined earlier (and a recursive one to
// itself, bounded by a counter) and loops count down from at most 4, so
// every call ends.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv_test::random_module {

enum class V : std::uint8_t { I32, I64, F32, F64 };
inline const char* name(V t) {
    switch (t) {
        case V::I32: return "i32";
        case V::I64: return "i64";
        case V::F32: return "f32";
        case V::F64: return "f64";
    }
    return "?";
}
inline bool is_float(V t) { return t == V::F32 || t == V::F64; }
inline bool is_wide(V t) { return t == V::I64 || t == V::F64; }

struct Stmt {
    std::string head;        // the statement, or what opens its construct
    std::vector<Stmt> body;  // the construct's statements
    std::string tail;        // what closes it
};

struct Func {
    std::vector<V> params, results;
    std::string locals;  // declarations
    std::vector<Stmt> body;
    std::string end;     // what leaves the results
    std::string header;  // "(func $fN" and what comes before the params
};

struct Module {
    std::string prelude;  // imports, memory, globals, types, data, table
    std::vector<Func> funcs;
    std::string text() const {
        std::string out = "(module\n" + prelude;
        for (const Func& f : funcs) {
            out += f.header;
            for (V p : f.params) out += std::string(" (param ") + name(p) + ")";
            for (V r : f.results) out += std::string(" (result ") + name(r) + ")";
            out += "\n  " + f.locals + "\n";
            append(out, f.body, 1);
            out += "  " + f.end + ")\n";
        }
        return out + ")\n";
    }
    // Statements in all bodies, nested ones included.
    std::size_t statements() const {
        std::size_t n = 0;
        for (const Func& f : funcs) n += count(f.body);
        return n;
    }
    // The module without its k-th statement (in the order `statements`
    // counts them), or false when there is none.
    bool drop_statement(std::size_t k) {
        for (Func& f : funcs) {
            if (drop(f.body, k)) return true;
        }
        return false;
    }

private:
    static void append(std::string& out, const std::vector<Stmt>& list, int indent) {
        for (const Stmt& s : list) {
            out += std::string(2 * indent, ' ') + s.head + "\n";
            if (!s.body.empty() || !s.tail.empty()) {
                append(out, s.body, indent + 1);
                out += std::string(2 * indent, ' ') + s.tail + "\n";
            }
        }
    }
    static std::size_t count(const std::vector<Stmt>& list) {
        std::size_t n = 0;
        for (const Stmt& s : list) n += 1 + count(s.body);
        return n;
    }
    static bool drop(std::vector<Stmt>& list, std::size_t& k) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (k == 0) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
            --k;
            if (drop(list[i].body, k)) return true;
        }
        return false;
    }
};

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    Module make() {
        Module m;
        const int nfuncs = 2 + pick(4);
        // Signatures first: calls and the table need them all.
        for (int i = 0; i < nfuncs; ++i) {
            Func f;
            const int np = pick(4), nr = pick(4) == 0 ? 0 : 1 + (pick(3) == 0 ? pick(3) : 0);
            for (int k = 0; k < np; ++k) f.params.push_back(any_type());
            for (int k = 0; k < nr; ++k) f.results.push_back(any_type());
            sigs_.push_back(f);
        }
        m.prelude = prelude();
        for (int i = 0; i < nfuncs; ++i) m.funcs.push_back(function(i));
        m.funcs.push_back(recursive());
        m.funcs.push_back(step(nfuncs));
        return m;
    }

private:
    // --- randomness ---------------------------------------------------------
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    V any_type() { return static_cast<V>(pick(4)); }
    std::string num(std::int64_t v) { return std::to_string(v); }

    // Bits worth trying: NaNs of every sign and payload (signalling ones
    // included), zeros, infinities, denormals, extremes, and random words.
    std::string constant(V t) {
        static const std::uint32_t f32s[] = {0x7fc00000u, 0xffc00000u, 0x7fa00001u, 0xffffffffu, 0x7f800001u,
                                             0x00000000u, 0x80000000u, 0x7f800000u, 0xff800000u, 0x00000001u,
                                             0x3f800000u, 0xbf800000u, 0x4f000000u, 0xcf000000u, 0x5f800000u};
        static const std::uint64_t f64s[] = {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff4000000000001ull,
                                             0xffffffffffffffffull, 0x7ff0000000000001ull, 0, 0x8000000000000000ull,
                                             0x7ff0000000000000ull, 0xfff0000000000000ull, 1, 0x3ff0000000000000ull,
                                             0x41e0000000000000ull, 0xc1e0000000200000ull, 0x43e0000000000000ull};
        static const std::int64_t ints[] = {0, 1, -1, 2, 7, 31, 32, 63, 64, 0x7fffffff, -0x80000000ll, 0xffff, 65536,
                                            0x7fffffffffffffffll, INT64_MIN, 1000};
        switch (t) {
            case V::I32: {
                const std::int64_t v = chance(70) ? ints[pick(std::size(ints))] : static_cast<std::int64_t>(rng_());
                return "(i32.const " + num(static_cast<std::int32_t>(v)) + ")";
            }
            case V::I64: {
                const std::int64_t v = chance(70) ? ints[pick(std::size(ints))] : static_cast<std::int64_t>(rng_());
                return "(i64.const " + num(v) + ")";
            }
            case V::F32: {
                const std::uint32_t b = chance(80) ? f32s[pick(std::size(f32s))] : static_cast<std::uint32_t>(rng_());
                return "(f32.reinterpret_i32 (i32.const " + num(static_cast<std::int32_t>(b)) + "))";
            }
            case V::F64: {
                const std::uint64_t b = chance(80) ? f64s[pick(std::size(f64s))] : rng_();
                return "(f64.reinterpret_i64 (i64.const " + num(static_cast<std::int64_t>(b)) + "))";
            }
        }
        return "";
    }
    // A float constant as an operand written in the text, which the
    // compilers see as a constant (the reinterpretation above they may fold
    // or not).
    std::string float_literal(V t) {
        static const char* lits[] = {"nan", "-nan", "nan:0x1", "-nan:0x200000", "nan:0x7fffff", "inf", "-inf",
                                     "0", "-0", "1", "-1.5", "0x1p-149", "3.4e38"};
        std::string lit = lits[pick(std::size(lits))];
        if (t == V::F64 && lit == "nan:0x7fffff") lit = "nan:0xfffffffffffff";
        return std::string("(") + name(t) + ".const " + lit + ")";
    }

    // --- module -------------------------------------------------------------
    std::string prelude() {
        std::string p = "(import \"env\" \"log\" (func $log (param i32)))\n(memory (export \"memory\") 1 2)\n";
        for (int k = 0; k < 4; ++k) {
            const V t = static_cast<V>(k);
            for (int j = 0; j < 2; ++j) {
                p += "(global $g" + std::string(name(t)) + "_" + num(j) + " (mut " + name(t) + ") " +
                     (is_float(t) ? float_literal(t) : constant(t)) + ")\n";
            }
        }
        p += "(global $depth (mut i32) (i32.const 0))\n";
        for (std::size_t i = 0; i < sigs_.size(); ++i) {
            p += "(type $t" + num(static_cast<std::int64_t>(i)) + " (func";
            for (V v : sigs_[i].params) p += std::string(" (param ") + name(v) + ")";
            for (V v : sigs_[i].results) p += std::string(" (result ") + name(v) + ")";
            p += "))\n";
        }
        p += "(data (i32.const 0) \"\\00\\00\\c0\\7f\\01\\00\\a0\\7f\\ff\\ff\\ff\\ff\\00\\00\\00\\00\\01\\00\\00\\00\\00\\00\\f4\\7f\")\n";
        p += "(data $p \"passive segment bytes\\ff\\00\\c0\\ff\")\n";
        // Table slots: the functions, a hole, and one of them again.
        p += "(table 8 funcref)\n(elem (i32.const 0)";
        for (std::size_t i = 0; i < sigs_.size() && i < 5; ++i) p += " $f" + num(static_cast<std::int64_t>(i));
        p += ")\n(elem (i32.const 6) $f0)\n";
        return p;
    }

    Func function(int index) {
        Func f = sigs_[static_cast<std::size_t>(index)];
        f.header = "(func $f" + num(index);
        begin_function(f.params, index);
        f.locals = declare_locals();
        const int n = 2 + pick(6);
        for (int i = 0; i < n; ++i) f.body.push_back(statement(2));
        f.end = results(f.results, 3);
        return f;
    }

    // Holds many values across a call of itself, `$n` times deep: each step
    // goes deeper, until the depth's or the value stack's bound trips.
    Func recursive() {
        Func f;
        f.header = "(func $rec";
        f.params = {V::I32};
        f.results = {V::I32};
        begin_function(f.params, static_cast<int>(sigs_.size()));
        f.locals = declare_locals();
        const int held = chance(50) ? 4 + pick(40) : 900 + pick(300);
        std::string hold;
        for (int i = 0; i < held; ++i) hold += i % 3 == 0 ? "(local.get 0) " : (i % 3 == 1 ? "(i32.const 3) " : "(global.get $gi32_0) ");
        std::string folds;
        for (int i = 0; i < held; ++i) folds += i % 2 ? "(i32.add) " : "(i32.xor) ";
        f.body.push_back(Stmt{"(i32.store (i32.const 96) (local.get 0))", {}, ""});
        f.end = hold + "(if (result i32) (i32.eqz (local.get 0)) (then (i32.const 1)) (else (call $rec (i32.sub (local.get 0) (i32.const 1))))) " + folds;
        return f;
    }

    Func step(int nfuncs) {
        Func f;
        f.header = "(func (export \"step\")";
        f.results = {V::I32};
        begin_function({}, nfuncs + 1);
        f.locals = declare_locals();
        // Deeper at each step, past the bounds and back.
        f.body.push_back(Stmt{"(global.set $depth (i32.rem_u (i32.add (global.get $depth) (i32.const " +
                                  num(150 + pick(300)) + ")) (i32.const 1200)))",
                              {}, ""});
        const int n = 3 + pick(6);
        for (int i = 0; i < n; ++i) f.body.push_back(statement(2));
        f.body.push_back(Stmt{"(call $log (call $rec (global.get $depth)))", {}, ""});
        for (int i = 0; i < 2; ++i) f.body.push_back(statement(2));
        f.end = "(i32.add " + expr(V::I32, 3) + " (i32.load (i32.const 96)))";
        return f;
    }

    // --- functions ----------------------------------------------------------
    // Locals: the parameters, two of each type, one for a result of each
    // type, and loop counters apart.
    void begin_function(const std::vector<V>& params, int index) {
        locals_ = params;
        for (int k = 0; k < 4; ++k) {
            locals_.push_back(static_cast<V>(k));
            locals_.push_back(static_cast<V>(k));
        }
        index_ = index;
        labels_ = 0;
        loop_depth_ = 0;
        blocks_.clear();
    }
    std::string declare_locals() {
        std::string d = "(local";
        for (std::size_t i = current_params(); i < locals_.size(); ++i) d += std::string(" ") + name(locals_[i]);
        return d + ") (local $c0 i32) (local $c1 i32) (local $c2 i32)";
    }
    std::size_t current_params() const { return locals_.size() - 8; }
    std::string local_of(V t) {
        std::vector<std::size_t> of;
        for (std::size_t i = 0; i < locals_.size(); ++i) {
            if (locals_[i] == t) of.push_back(i);
        }
        return num(static_cast<std::int64_t>(of[static_cast<std::size_t>(pick(static_cast<int>(of.size())))]));
    }
    std::string label() { return "$L" + num(labels_++); }

    // Values of `types`, left in order.
    std::string results(const std::vector<V>& types, int depth) {
        std::string s;
        for (V t : types) s += expr(t, depth) + " ";
        return s;
    }

    // Args for a call of `sig`.
    std::string args(const Func& sig, int depth) { return results(sig.params, depth); }

    // A callee defined before this function, of the result types wanted.
    int callee_with(const std::vector<V>& results) {
        std::vector<int> c;
        for (int i = 0; i < index_ && i < static_cast<int>(sigs_.size()); ++i) {
            if (sigs_[static_cast<std::size_t>(i)].results == results) c.push_back(i);
        }
        return c.empty() ? -1 : c[static_cast<std::size_t>(pick(static_cast<int>(c.size())))];
    }

    // An address mostly inside the first half page, aligned or not, and now
    // and then anywhere.
    std::string address(int depth) {
        if (chance(3)) return expr(V::I32, depth);
        return "(i32.and " + expr(V::I32, depth) + " (i32.const " + num(chance(50) ? 0x7ff8 : 0x7fff) + "))";
    }

    std::string unary(V t, const std::string& a) {
        static const char* ints[] = {"clz", "ctz", "popcnt", "eqz", "extend8_s", "extend16_s"};
        static const char* floats[] = {"neg", "abs", "sqrt", "ceil", "floor", "trunc", "nearest"};
        const std::string n = name(t);
        if (is_float(t)) return "(" + n + "." + floats[pick(std::size(floats))] + " " + a + ")";
        std::string op = ints[pick(std::size(ints))];
        if (op == "eqz") return t == V::I32 ? "(i32.eqz " + a + ")" : "(i64.extend_i32_u (i64.eqz " + a + "))";
        if (t == V::I64 && chance(30)) op = "extend32_s";
        return "(" + n + "." + op + " " + a + ")";
    }
    std::string binary(V t, const std::string& a, const std::string& b) {
        static const char* ints[] = {"add", "sub", "mul", "and", "or", "xor", "shl", "shr_s", "shr_u", "rotl", "rotr",
                                     "div_s", "div_u", "rem_s", "rem_u"};
        static const char* floats[] = {"add", "sub", "mul", "div", "min", "max", "copysign"};
        const std::string n = name(t);
        if (is_float(t)) return "(" + n + "." + floats[pick(std::size(floats))] + " " + a + " " + b + ")";
        const std::string op = ints[pick(std::size(ints))];
        // Divisions mostly by something other than zero.
        if (op.rfind("div", 0) == 0 || op.rfind("rem", 0) == 0) {
            if (chance(90)) return "(" + n + "." + op + " " + a + " (" + n + ".or " + b + " (" + n + ".const 1)))";
        }
        return "(" + n + "." + op + " " + a + " " + b + ")";
    }
    std::string compare(int depth) {
        static const char* ints[] = {"eq", "ne", "lt_s", "lt_u", "gt_s", "gt_u", "le_s", "le_u", "ge_s", "ge_u"};
        static const char* floats[] = {"eq", "ne", "lt", "gt", "le", "ge"};
        const V t = any_type();
        const std::string op = is_float(t) ? floats[pick(std::size(floats))] : ints[pick(std::size(ints))];
        return "(" + std::string(name(t)) + "." + op + " " + expr(t, depth) + " " + expr(t, depth) + ")";
    }
    // One value of `to` made from another type.
    std::string convert(V to, int depth) {
        switch (to) {
            case V::I32: {
                const int k = pick(7);
                if (k == 0) return "(i32.wrap_i64 " + expr(V::I64, depth) + ")";
                if (k == 1) return "(i32.reinterpret_f32 " + expr(V::F32, depth) + ")";
                if (k == 2) return "(i32.trunc_sat_f32_s " + expr(V::F32, depth) + ")";
                if (k == 3) return "(i32.trunc_sat_f64_u " + expr(V::F64, depth) + ")";
                if (k == 4) return "(i32.trunc_f64_s (f64.convert_i32_s " + expr(V::I32, depth) + "))";
                if (k == 5 && chance(30)) return "(i32.trunc_f32_u " + expr(V::F32, depth) + ")";  // may trap
                return compare(depth);
            }
            case V::I64: {
                const int k = pick(5);
                if (k == 0) return "(i64.extend_i32_s " + expr(V::I32, depth) + ")";
                if (k == 1) return "(i64.extend_i32_u " + expr(V::I32, depth) + ")";
                if (k == 2) return "(i64.reinterpret_f64 " + expr(V::F64, depth) + ")";
                if (k == 3) return "(i64.trunc_sat_f64_s " + expr(V::F64, depth) + ")";
                return "(i64.trunc_sat_f32_u " + expr(V::F32, depth) + ")";
            }
            case V::F32: {
                const int k = pick(4);
                if (k == 0) return "(f32.demote_f64 " + expr(V::F64, depth) + ")";
                if (k == 1) return "(f32.convert_i64_u " + expr(V::I64, depth) + ")";
                if (k == 2) return "(f32.reinterpret_i32 " + expr(V::I32, depth) + ")";
                return "(f32.convert_i32_s " + expr(V::I32, depth) + ")";
            }
            case V::F64: {
                const int k = pick(4);
                if (k == 0) return "(f64.promote_f32 " + expr(V::F32, depth) + ")";
                if (k == 1) return "(f64.convert_i64_s " + expr(V::I64, depth) + ")";
                if (k == 2) return "(f64.reinterpret_i64 " + expr(V::I64, depth) + ")";
                return "(f64.convert_i32_u " + expr(V::I32, depth) + ")";
            }
        }
        return "";
    }
    std::string load(V t, int depth) {
        const std::string n = name(t);
        std::string op = n + ".load";
        if (t == V::I32 && chance(40)) op = chance(50) ? "i32.load8_s" : "i32.load16_u";
        if (t == V::I64 && chance(40)) op = chance(50) ? "i64.load32_s" : "i64.load8_u";
        return "(" + op + " offset=" + num(pick(3) == 0 ? pick(40) : 0) + " " + address(depth) + ")";
    }
    // Something of type t from a value of type t.
    std::string wrap(V t, const std::string& a) {
        const std::string n = name(t);
        if (is_float(t)) return chance(50) ? "(" + n + ".neg " + a + ")" : "(" + n + ".mul " + a + " " + float_literal(t) + ")";
        return "(" + n + ".add " + a + " (" + n + ".const " + num(1 + pick(9)) + "))";
    }

    // One value of type t.
    std::string expr(V t, int depth) {
        const std::string n = name(t);
        if (depth <= 0) {
            switch (pick(4)) {
                case 0: return "(local.get " + local_of(t) + ")";
                case 1: return "(global.get $g" + n + "_" + num(pick(2)) + ")";
                case 2: return is_float(t) && chance(50) ? float_literal(t) : constant(t);
                default: return "(local.get " + local_of(t) + ")";
            }
        }
        const int d = depth - 1;
        switch (pick(19)) {
            case 0: return constant(t);
            case 1: return "(local.get " + local_of(t) + ")";
            case 2: return unary(t, expr(t, d));
            case 3:
            case 4: return binary(t, expr(t, d), expr(t, d));
            case 5: return convert(t, d);
            case 6: return load(t, d);
            case 7: return "(select " + expr(t, d) + " " + expr(t, d) + " " + expr(V::I32, d) + ")";
            case 8: return "(local.tee " + local_of(t) + " " + expr(t, d) + ")";
            case 9: {
                const int c = callee_with({t});
                if (c < 0) return expr(t, d);
                return "(call $f" + num(c) + " " + args(sigs_[static_cast<std::size_t>(c)], d) + ")";
            }
            case 10:
                return "(if (result " + n + ") " + expr(V::I32, d) + " (then " + expr(t, d) + ") (else " + expr(t, d) +
                       "))";
            case 11: {
                // A value carried out by br_if, the fall-through value after it.
                const std::string l = label();
                return "(block " + l + " (result " + n + ") (drop (br_if " + l + " " + expr(t, d) + " " +
                       expr(V::I32, d) + ")) " + expr(t, d) + ")";
            }
            case 12: {
                // A value carried by br_table to one of three ends, each
                // changing it on the way out.
                const std::string a = label(), b = label(), c = label();
                const std::string index = chance(70) ? "(i32.and " + expr(V::I32, d) + " (i32.const 3))" : expr(V::I32, d);
                return "(block " + a + " (result " + n + ") " +
                       wrap(t, "(block " + b + " (result " + n + ") " +
                                   wrap(t, "(block " + c + " (result " + n + ") (br_table " + c + " " + b + " " + a +
                                               " " + c + " " + expr(t, d) + " " + index + "))") +
                                   ")") +
                       ")";
            }
            case 13: {
                // Many values held on the stack, a call among them, then folded.
                const int held = 3 + pick(chance(20) ? 40 : 12);
                std::string s = "(block (result " + n + ")";
                for (int i = 0; i < held; ++i) s += " " + (i == held / 2 ? expr(t, 1) : expr(t, 0));
                for (int i = 1; i < held; ++i) {
                    if (is_float(t)) {
                        static const char* ops[] = {"add", "sub", "mul", "min", "max", "copysign"};
                        s += std::string(" (") + n + "." + ops[pick(std::size(ops))] + ")";
                    } else {
                        static const char* ops[] = {"add", "sub", "xor", "mul", "and", "or", "rotl"};
                        s += std::string(" (") + n + "." + ops[pick(std::size(ops))] + ")";
                    }
                }
                return s + ")";
            }
            case 14: {
                // A read of a local, the local set, then the read used.
                const std::string l = local_of(t);
                return binary(t, "(local.get " + l + ")",
                              "(block (result " + n + ") (local.set " + l + " " + expr(t, d) + ") (local.get " + l + "))");
            }
            case 15: {
                // A multi-value block taking a parameter; the extra value dropped.
                const V u = any_type();
                return "(block (result " + n + ") " + expr(t, d) + " (block (param " + n + ") (result " + n + " " +
                       name(u) + ") " + expr(u, d) + ") (drop))";
            }
            case 16: return "(global.get $g" + n + "_" + num(pick(2)) + ")";
            case 17:
                if (is_float(t)) return float_literal(t);
                return "(block (result " + n + ") (memory.size) " + (t == V::I64 ? "(i64.extend_i32_u)" : "") + ")";
            default: {
                // A call through the table: a function of this type or not,
                // or a hole.
                std::vector<int> c;
                for (std::size_t i = 0; i < sigs_.size(); ++i) {
                    if (sigs_[i].results == std::vector<V>{t}) c.push_back(static_cast<int>(i));
                }
                if (c.empty() || index_ >= static_cast<int>(sigs_.size()) + 1) return expr(t, d);
                const int k = c[static_cast<std::size_t>(pick(static_cast<int>(c.size())))];
                if (k >= index_) return expr(t, d);
                // The index: the callee's slot mostly, else any of the eight.
                const std::string slot = chance(85) && k < 5 ? "(i32.const " + num(k) + ")" : "(i32.and " + expr(V::I32, d) + " (i32.const 7))";
                return "(call_indirect (type $t" + num(k) + ") " + args(sigs_[static_cast<std::size_t>(k)], d) + " " +
                       slot + ")";
            }
        }
    }

    // A statement: the stack as before.
    Stmt statement(int depth) {
        const int d = depth;
        auto text = [](std::string s) { return Stmt{std::move(s), {}, ""}; };
        switch (pick(loop_depth_ < 2 ? 16 : 13)) {
            case 0:
            case 1: {
                const V t = any_type();
                return text("(local.set " + local_of(t) + " " + expr(t, d) + ")");
            }
            case 2: {
                const V t = any_type();
                return text("(global.set $g" + std::string(name(t)) + "_" + num(pick(2)) + " " + expr(t, d) + ")");
            }
            case 3: {
                const V t = any_type();
                std::string op = std::string(name(t)) + ".store";
                if (t == V::I32 && chance(30)) op = "i32.store8";
                if (t == V::I64 && chance(30)) op = chance(50) ? "i64.store16" : "i64.store32";
                return text("(" + op + " offset=" + num(pick(3) == 0 ? pick(40) : 0) + " " + address(d) + " " +
                            expr(t, d) + ")");
            }
            case 4: return text("(call $log " + expr(V::I32, d) + ")");
            case 5: {
                const V t = any_type();
                return text("(drop " + expr(t, d) + ")");
            }
            case 6: {
                // A call whose results go to locals, last first.
                if (index_ == 0) return text("(call $log (i32.const 5))");
                const int c = pick(std::min(index_, static_cast<int>(sigs_.size())));
                const Func& sig = sigs_[static_cast<std::size_t>(c)];
                std::string s = "(call $f" + num(c) + " " + args(sig, d - 1) + ")";
                for (std::size_t k = sig.results.size(); k-- > 0;) s += " (local.set " + local_of(sig.results[k]) + ")";
                return text(s);
            }
            case 7: {
                const int k = pick(5);
                if (k == 0) return text("(memory.fill " + address(1) + " " + expr(V::I32, 1) + " (i32.const " + num(pick(300)) + "))");
                if (k == 1) return text("(memory.copy " + address(1) + " " + address(1) + " (i32.const " + num(pick(300)) + "))");
                if (k == 2) return text("(memory.init $p " + address(1) + " (i32.const " + num(pick(6)) + ") (i32.const " + num(pick(20)) + "))");
                if (k == 3 && chance(10)) return text("(data.drop $p)");
                return text("(call $log (memory.grow (i32.const " + num(pick(2)) + ")))");
            }
            case 8: {
                const std::string l = label();
                Stmt s{"(if " + expr(V::I32, d) + " (then", {}, ")) ;; " + l};
                const int n = 1 + pick(3);
                for (int i = 0; i < n; ++i) s.body.push_back(statement(d - 1));
                return s;
            }
            case 9: {
                // A block left early by br_if or br_table from within.
                const std::string l = label();
                blocks_.push_back(l);
                Stmt s{"(block " + l, {}, ")"};
                const int n = 1 + pick(3);
                for (int i = 0; i < n; ++i) s.body.push_back(statement(d - 1));
                blocks_.pop_back();
                return s;
            }
            case 10: {
                if (blocks_.empty()) return text("(call $log " + expr(V::I32, d) + ")");
                const std::string& to = blocks_[static_cast<std::size_t>(pick(static_cast<int>(blocks_.size())))];
                if (chance(50)) return text("(br_if " + to + " " + expr(V::I32, d) + ")");
                const std::string inner = label();
                return text("(block " + inner + " (br_table " + inner + " " + to + " " + inner + " (i32.and " +
                            expr(V::I32, d) + " (i32.const 3))))");
            }
            case 11: {
                // A local read, set under it, and the two combined.
                const V t = any_type();
                const std::string a = local_of(t), b = local_of(t);
                return text("(local.set " + b + " " +
                            binary(t, "(local.get " + a + ")",
                                   "(block (result " + std::string(name(t)) + ") (local.set " + a + " " + expr(t, d) +
                                       ") (local.get " + a + "))") +
                            ")");
            }
            case 12: {
                const V t = any_type();
                return text("(local.set " + local_of(t) + " " + expr(t, d + 1) + ")");
            }
            default: {
                // A loop that counts down from at most 4.
                const std::string c = "$c" + num(loop_depth_);
                const std::string l = label();
                Stmt s{"(local.set " + c + " (i32.const " + num(1 + pick(4)) + ")) (loop " + l, {},
                       "(br_if " + l + " (local.tee " + c + " (i32.sub (local.get " + c + ") (i32.const 1)))))"};
                ++loop_depth_;
                const int n = 1 + pick(4);
                for (int i = 0; i < n; ++i) s.body.push_back(statement(d - 1));
                --loop_depth_;
                return s;
            }
        }
    }

    std::mt19937_64 rng_;
    std::vector<Func> sigs_;
    std::vector<V> locals_;
    std::vector<std::string> blocks_;
    int index_ = 0;
    int labels_ = 0;
    int loop_depth_ = 0;
};

inline Module generate(std::uint64_t seed) { return Generator(seed).make(); }

}  // namespace qv_test::random_module
