/*
 * Turns a byte string into a well-typed WGSL program by letting each byte choose among forms
 * through pick. The fixed header declares a uniform, a texture, a sampler, a private vector and a
 * constant array, so generated expressions always have run-time values to read. The header is
 * followed by zero to two helper functions, a fragment entry built from random statements, and a
 * fixed vertex entry. scopes_ records every visible variable with its type and mutability, so
 * expressions and assignments only name variables that exist and fit. Once the bytes run out every
 * pick returns 0, which picks no statements and, at the depth limit, a literal leaf, so generation
 * always ends.
 */
#pragma once

// Generator of well-typed WGSL programs driven by a byte string: each byte
// picks a declaration, statement or expression form. Used by the
// structure-aware fuzz target and by a deterministic test.

#include <cstdint>
#include <string>
#include <vector>

namespace wgsl_test {

// kTypes is the count used as the pick range, and kTypeName is indexed by Ty, so the two must keep
// the same order.
enum Ty { F, I, U, B, V2, V3, V4, kTypes };
const char* const kTypeName[] = {"f32", "i32", "u32", "bool", "vec2f", "vec3f", "vec4f"};

// mut is true for var declarations and false for parameters, let bindings and loop counters;
// assignments only target mutable variables.
struct Var {
    std::string name;
    Ty type;
    bool mut;
};

class ProgramGenerator {
public:
    // The bytes are read in place, not copied, so the buffer must outlive the generator.
    ProgramGenerator(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

    std::string program() {
        std::string out =
            "struct S { a: vec4f, b: f32, c: array<vec4f, 2>, m: mat4x4f }\n"
            "@group(0) @binding(0) var<uniform> u: S;\n"
            "@group(0) @binding(1) var t: texture_2d<f32>;\n"
            "@group(0) @binding(2) var s: sampler;\n"
            "var<private> pv: vec4f;\n"
            "const K = array<f32, 4>(1.0, 2.0, 3.0, 4.0);\n";
        helpers_ = static_cast<int>(pick(3));
        for (int h = 0; h < helpers_; ++h) {
            fn_result_ = static_cast<Ty>(pick(kTypes));
            // assign drops every scope left from the previous function and starts one holding that
            // helper's parameters x and y.
            scopes_.assign(1, {{"x", F, false}, {"y", I, false}});
            in_helper_ = true;
            // Calls only reach helpers below cur_helper_, so helper h can call h0 to h(h-1) but
            // never itself or a later one.
            cur_helper_ = h;
            out += "fn h" + std::to_string(h) + "(x: f32, y: i32) -> " + kTypeName[fn_result_] + " {\n";
            out += stmts(0, false);
            // The closing return makes every helper end with a value of its result type, whatever
            // the random statements did.
            out += "  return " + expr(fn_result_, 0) + ";\n}\n";
            // Pushed after the body is built, so helper_types_[h] describes helper h and is not
            // visible to its own body.
            helper_types_.push_back(fn_result_);
        }
        in_helper_ = false;
        // The fragment entry may call every helper.
        cur_helper_ = helpers_;
        fn_result_ = V4;
        scopes_.assign(1, {{"p", V4, false}});
        out += "@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {\n";
        out += stmts(0, false);
        out += "  return " + expr(V4, 0) + ";\n}\n";
        out += "@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {\n"
               "  return vec4f(f32(i), 0.0, 0.0, 1.0);\n}\n";
        return out;
    }

private:
    // Consumes one byte and reduces it modulo k, e.g. byte 200 with k = 12 gives 8. With k == 0 or
    // no bytes left it returns 0 without consuming.
    std::uint32_t pick(std::uint32_t k) {
        if (n_ == 0 || k == 0) return 0;
        --n_;
        return *p_++ % k;
    }

    std::string fresh(const char* prefix) { return prefix + std::to_string(counter_++); }

    // Gathers every variable of type t in all open scopes, optionally only mutable ones, and lets
    // a byte choose among them. It returns null when none fits.
    const Var* find(Ty t, bool need_mut) {
        std::vector<const Var*> c;
        for (const auto& sc : scopes_)
            for (const auto& v : sc)
                if (v.type == t && (!need_mut || v.mut)) c.push_back(&v);
        if (c.empty()) return nullptr;
        return c[pick(static_cast<std::uint32_t>(c.size()))];
    }

    std::string lit(Ty t) {
        static const char* const f[] = {"0.5", "1.0", "-2.25", "3e2", "0x1p-2"};
        switch (t) {
            case F: return f[pick(5)];
            // Integer literals range from -4i to 4i, and unsigned ones from 0u to 8u.
            case I: return std::to_string(static_cast<int>(pick(9)) - 4) + "i";
            case U: return std::to_string(pick(9)) + "u";
            case B: return pick(2) ? "true" : "false";
            case V2: return "vec2f(" + lit(F) + ", " + lit(F) + ")";
            case V3: return "vec3f(" + lit(F) + ")";
            default: return "vec4f(" + lit(F) + ", " + lit(F) + ", " + lit(F) + ", " + lit(F) + ")";
        }
    }

    // Run-time values keep most expressions from folding into constants.
    std::string runtime(Ty t) {
        switch (t) {
            case F: return pick(2) ? "u.b" : "K[" + expr(U, 3) + "]";
            case I: return "i32(u.a.x)";
            case U: return "u32(u.a.y)";
            case B: return "(u.b > 0.5)";
            case V2: return "u.a.xy";
            case V3: return "u.a.xyz";
            default: return pick(3) == 0 ? "u.c[" + expr(U, 3) + "]" : pick(2) ? "u.a" : "pv";
        }
    }

    // Two times in three it tries a variable of the type. Failing that, one time in four it gives
    // a literal, else a uniform-based run-time value.
    std::string leaf(Ty t) {
        if (const Var* v = pick(3) ? find(t, false) : nullptr) return v->name;
        if (pick(4) == 0) return lit(t);
        return runtime(t);
    }

    // Tries helpers in order and takes the first of the right type on a coin flip. Arguments start
    // at depth 3 so calls stay small.
    std::string call(Ty t) {
        for (int h = 0; h < cur_helper_; ++h)
            if (helper_types_[static_cast<std::size_t>(h)] == t && pick(2))
                return "h" + std::to_string(h) + "(" + expr(F, 3) + ", " + expr(I, 3) + ")";
        return leaf(t);
    }

    // Past depth 3 only leaves are made, which bounds nesting. Each level picks one form for the
    // requested type and recurses through e at d + 1.
    std::string expr(Ty t, int d) {
        if (d > 3) return leaf(t);
        std::string a, b;
        auto e = [&](Ty x) { return expr(x, d + 1); };
        switch (t) {
            case F:
                switch (pick(12)) {
                    case 0: return "(" + e(F) + " + " + e(F) + ")";
                    case 1: return "(" + e(F) + " * " + e(F) + ")";
                    case 2: return "(" + e(F) + " / " + e(F) + ")";
                    case 3: return "(" + e(F) + " % " + e(F) + ")";
                    case 4: return "clamp(" + e(F) + ", 0.0, 1.0)";
                    case 5: return "mix(" + e(F) + ", " + e(F) + ", " + e(F) + ")";
                    case 6: return "length(" + e(V3) + ")";
                    case 7: return "dot(" + e(V3) + ", " + e(V3) + ")";
                    case 8: return e(V4) + (pick(2) ? ".x" : ".w");
                    case 9: return "f32(" + e(I) + ")";
                    case 10: return "select(" + e(F) + ", " + e(F) + ", " + e(B) + ")";
                    default: return call(F);
                }
            case I:
                switch (pick(9)) {
                    case 0: return "(" + e(I) + " + " + e(I) + ")";
                    case 1: return "(" + e(I) + " / " + e(I) + ")";
                    case 2: return "(" + e(I) + " % " + e(I) + ")";
                    case 3: return "(" + e(I) + " << " + e(U) + ")";
                    case 4: return "(" + e(I) + " & " + e(I) + ")";
                    case 5: return "i32(" + e(F) + ")";
                    case 6: return "max(" + e(I) + ", " + e(I) + ")";
                    case 7: return "-(" + e(I) + ")";
                    default: return call(I);
                }
            case U:
                switch (pick(7)) {
                    case 0: return "(" + e(U) + " * " + e(U) + ")";
                    case 1: return "(" + e(U) + " >> " + e(U) + ")";
                    case 2: return "(" + e(U) + " ^ " + e(U) + ")";
                    case 3: return "u32(" + e(F) + ")";
                    case 4: return "(" + e(U) + " % 4u)";
                    case 5: return "~" + e(U);
                    default: return call(U);
                }
            case B:
                switch (pick(7)) {
                    case 0: return "(" + e(F) + " < " + e(F) + ")";
                    case 1: return "(" + e(I) + " == " + e(I) + ")";
                    case 2: return "(" + e(B) + " && " + e(B) + ")";
                    case 3: return "(" + e(B) + " || " + e(B) + ")";
                    case 4: return "!" + e(B);
                    case 5: return "any(" + e(V3) + " > " + e(V3) + ")";
                    default: return call(B);
                }
            case V2:
                switch (pick(5)) {
                    case 0: return e(V4) + ".zy";
                    case 1: return "(" + e(V2) + " * " + e(F) + ")";
                    case 2: return "vec2f(" + e(F) + ", " + e(F) + ")";
                    case 3: return "fract(" + e(V2) + ")";
                    default: return call(V2);
                }
            case V3:
                switch (pick(6)) {
                    case 0: return e(V4) + ".xyz";
                    case 1: return "normalize(" + e(V3) + ")";
                    case 2: return "(" + e(V3) + " - " + e(V3) + ")";
                    case 3: return "cross(" + e(V3) + ", " + e(V3) + ")";
                    case 4: return "select(" + e(V3) + ", " + e(V3) + ", " + e(B) + ")";
                    default: return call(V3);
                }
            default:
                switch (pick(7)) {
                    case 0: return "vec4f(" + e(V3) + ", " + e(F) + ")";
                    case 1: return "(u.m * " + e(V4) + ")";
                    case 2: return "mix(" + e(V4) + ", " + e(V4) + ", " + e(F) + ")";
                    // Helpers never sample; there the form falls back to a leaf.
                    case 3: return in_helper_ ? leaf(V4) : "textureSample(t, s, " + e(V2) + ")";
                    case 4: return "(" + e(V4) + " + " + e(V4) + ")";
                    case 5: return "u.m[" + e(U) + "]";
                    default: return call(V4);
                }
        }
    }

    // Depth 0 gives two spaces, the indent of a function body's statements.
    std::string ind(int d) { return std::string(static_cast<std::size_t>(2 * d + 2), ' '); }

    // The pushed scope is popped at the closing brace, so names declared inside cannot be used
    // after it.
    std::string block(int d, bool in_loop) {
        scopes_.emplace_back();
        std::string s = "{\n" + stmts(d + 1, in_loop) + ind(d) + "}";
        scopes_.pop_back();
        return s;
    }

    std::string stmts(int d, bool in_loop) {
        std::string out;
        // Deeper than 3, at most one statement is made, otherwise zero to four.
        std::uint32_t count = d > 3 ? pick(2) : pick(5);
        for (std::uint32_t i = 0; i < count; ++i) out += ind(d) + stmt(d, in_loop) + "\n";
        return out;
    }

    // pv is always a mutable vec4f, so it is the fallback target when no mutable variable of the
    // picked type exists.
    std::string assign(int d) {
        Ty t = static_cast<Ty>(pick(kTypes));
        const Var* v = find(t, true);
        if (!v) return "pv = " + expr(V4, 1) + ";";
        if (t == V4 && pick(2)) return v->name + (pick(2) ? ".y" : "[" + expr(U, 2) + "]") + " = " + expr(F, 1) + ";";
        if ((t == F || t == I || t == U) && pick(2)) return v->name + " += " + expr(t, 1) + ";";
        (void)d;
        return v->name + " = " + expr(t, 1) + ";";
    }

    std::string stmt(int d, bool in_loop) {
        // Past depth 3 only forms 0 to 3 can be chosen, declarations and assignments, so
        // statements stop nesting.
        switch (pick(d > 3 ? 4 : 12)) {
            case 0: {
                Ty t = static_cast<Ty>(pick(kTypes));
                std::string n = fresh("v");
                std::string s = "var " + n + ": " + kTypeName[t] + " = " + expr(t, 1) + ";";
                // Recorded after the initializer is built, so the initializer cannot name the
                // variable it declares.
                scopes_.back().push_back({n, t, true});
                return s;
            }
            case 1: {
                Ty t = static_cast<Ty>(pick(kTypes));
                std::string n = fresh("l");
                std::string s = "let " + n + " = " + expr(t, 1) + ";";
                scopes_.back().push_back({n, t, false});
                return s;
            }
            case 2:
            case 3: return assign(d);
            case 4: {
                std::string s = "if " + expr(B, 1) + " " + block(d, in_loop);
                if (pick(2)) s += " else " + block(d, in_loop);
                return s;
            }
            case 5: {
                std::string n = fresh("i");
                // The counter gets its own scope around the body block and is marked immutable, so
                // assignments never change it.
                scopes_.emplace_back();
                scopes_.back().push_back({n, I, false});
                std::string s = "for (var " + n + " = 0; " + n + " < 4; " + n + "++) " + block(d, true);
                scopes_.pop_back();
                return s;
            }
            case 6: {
                // Built step by step: the body's declarations must follow the condition.
                scopes_.emplace_back();
                std::string s = "loop {\n" + ind(d + 1) + "if ";
                s += expr(B, 2);
                s += " { break; }\n";
                // Body statements declare into the loop's scope, not a nested one, so the
                // continuing assignment and break-if may use them; WGSL lets the continuing block
                // see the body's declarations.
                s += stmts(d + 1, true);
                s += ind(d + 1) + "continuing {\n" + ind(d + 2);
                s += assign(d);
                s += "\n" + ind(d + 2) + "break if ";
                s += expr(B, 2);
                s += ";\n" + ind(d + 1) + "}\n" + ind(d) + "}";
                scopes_.pop_back();
                return s;
            }
            case 7: return "while " + expr(B, 1) + " " + block(d, true);
            case 8:
                // break and continue are only emitted inside loop bodies; if blocks pass in_loop
                // through, so they may appear nested in those.
                if (in_loop) return pick(2) ? "break;" : "continue;";
                return assign(d);
            case 9:
                // discard is limited to the fragment entry. The early return uses fn_result_, the
                // type of the function being built.
                if (!in_helper_ && pick(3) == 0) return "if " + expr(B, 2) + " { discard; }";
                return "if " + expr(B, 2) + " { return " + expr(fn_result_, 2) + "; }";
            case 10: {
                // The call's result is discarded with _ =, and with no helper chosen the form
                // falls back to an assignment.
                for (int h = 0; h < cur_helper_; ++h)
                    if (pick(2)) return "_ = h" + std::to_string(h) + "(" + expr(F, 2) + ", " + expr(I, 2) + ");";
                return assign(d);
            }
            default: return block(d, in_loop);
        }
    }

    const std::uint8_t* p_;
    std::size_t n_;
    // counter_ runs across the whole program, so every generated name is unique and no declaration
    // shadows another.
    int counter_ = 0;
    int helpers_ = 0;
    int cur_helper_ = 0;
    bool in_helper_ = false;
    Ty fn_result_ = V4;
    std::vector<Ty> helper_types_;
    // A stack of scopes, innermost last; declarations go into the last one.
    std::vector<std::vector<Var>> scopes_;
};

}  // namespace wgsl_test
