// Type constructors, built-in functions and user function calls.

#include <algorithm>

#include "resolver_impl.hpp"

namespace engine_rhi::wgsl {

using ir::ExprKind;
using ir::ExprPtr;
using ir::Fn;

namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }
std::string qt(const Type* t) { return "'" + type_name(t) + "'"; }

// Builds has_call bottom-up: a node is flagged when it is itself a Call or when any direct
// argument is already flagged. Callers must attach all arguments before calling this, or calls
// nested deeper are lost.
void mark_calls(ir::Expr& e) {
    for (auto& a : e.args)
        if (a->has_call) e.has_call = true;
    if (e.kind == ExprKind::Call) e.has_call = true;
}

// Returns true for an empty list, so a node with no parts counts as constant. Callers that might
// pass no arguments return a zero value before reaching this.
bool all_const(const std::vector<ExprPtr>& args) {
    for (const auto& a : args)
        if (!a->cval) return false;
    return true;
}

// The pointers borrow each argument's cval and stay in argument order. They are valid only while
// `args` still owns those expressions, so use them before any argument is moved out.
std::vector<const ir::ConstVal*> consts(const std::vector<ExprPtr>& args) {
    std::vector<const ir::ConstVal*> v;
    for (const auto& a : args) v.push_back(a->cval.get());
    return v;
}

// Groups builtins by arity and typing rule. In builtin(), the unary groups take one argument and
// the binary groups take two. Clamp, Mix, Smoothstep and Select fall through to the default of
// three. Texture never reaches that arity switch.
enum class Cat {
    FloatUnary,      // T -> T, float scalar or vector
    FloatVecUnary,   // vecN -> vecN (normalize)
    FloatToScalar,   // T -> scalar (length)
    FloatBinary,     // T, T -> T
    FloatBinScalar,  // T, T -> scalar (distance, dot)
    Cross,
    NumericUnary,    // abs
    SignedUnary,     // sign
    NumericBinary,   // min, max
    Clamp,
    Mix,
    Smoothstep,
    Select,
    AnyAll,
    Deriv,
    Texture,
};

struct BuiltinInfo {
    const char* name;
    Fn fn;
    Cat cat;
};

// Searched linearly by name in builtin(). The scan keeps the last match, so each name must appear
// only once.
const BuiltinInfo kBuiltins[] = {
    {"abs", Fn::Abs, Cat::NumericUnary},
    {"min", Fn::Min, Cat::NumericBinary},
    {"max", Fn::Max, Cat::NumericBinary},
    {"clamp", Fn::Clamp, Cat::Clamp},
    {"mix", Fn::Mix, Cat::Mix},
    {"step", Fn::Step, Cat::FloatBinary},
    {"smoothstep", Fn::Smoothstep, Cat::Smoothstep},
    {"sqrt", Fn::Sqrt, Cat::FloatUnary},
    {"inverseSqrt", Fn::InverseSqrt, Cat::FloatUnary},
    {"pow", Fn::Pow, Cat::FloatBinary},
    {"exp", Fn::Exp, Cat::FloatUnary},
    {"exp2", Fn::Exp2, Cat::FloatUnary},
    {"log", Fn::Log, Cat::FloatUnary},
    {"log2", Fn::Log2, Cat::FloatUnary},
    {"sin", Fn::Sin, Cat::FloatUnary},
    {"cos", Fn::Cos, Cat::FloatUnary},
    {"tan", Fn::Tan, Cat::FloatUnary},
    {"asin", Fn::Asin, Cat::FloatUnary},
    {"acos", Fn::Acos, Cat::FloatUnary},
    {"atan", Fn::Atan, Cat::FloatUnary},
    {"atan2", Fn::Atan2, Cat::FloatBinary},
    {"floor", Fn::Floor, Cat::FloatUnary},
    {"ceil", Fn::Ceil, Cat::FloatUnary},
    {"round", Fn::Round, Cat::FloatUnary},
    {"trunc", Fn::Trunc, Cat::FloatUnary},
    {"fract", Fn::Fract, Cat::FloatUnary},
    {"sign", Fn::Sign, Cat::SignedUnary},
    {"length", Fn::Length, Cat::FloatToScalar},
    {"distance", Fn::Distance, Cat::FloatBinScalar},
    {"dot", Fn::Dot, Cat::FloatBinScalar},
    {"cross", Fn::Cross, Cat::Cross},
    {"normalize", Fn::Normalize, Cat::FloatVecUnary},
    {"select", Fn::Select, Cat::Select},
    {"any", Fn::Any, Cat::AnyAll},
    {"all", Fn::All, Cat::AnyAll},
    {"dpdx", Fn::Dpdx, Cat::Deriv},
    {"dpdy", Fn::Dpdy, Cat::Deriv},
    {"fwidth", Fn::Fwidth, Cat::Deriv},
    {"textureSample", Fn::TextureSample, Cat::Texture},
    {"textureSampleLevel", Fn::TextureSampleLevel, Cat::Texture},
    {"textureSampleCompare", Fn::TextureSampleCompare, Cat::Texture},
    {"textureSampleCompareLevel", Fn::TextureSampleCompareLevel, Cat::Texture},
    {"textureLoad", Fn::TextureLoad, Cat::Texture},
    {"textureDimensions", Fn::TextureDimensions, Cat::Texture},
};

}  // namespace

// Produces a message such as "no matching call to 'min(<t1>, <t2>)'", listing each argument's
// type_name separated by commas. Every bad() lambda ends here, and callers continue as if the
// arguments matched. So this must not return normally; resolve's contract is to throw CompileError
// at the first problem.
void Resolver::no_matching_call(std::string_view name, const std::vector<ExprPtr>& args, SourceLoc loc) {
    std::string s = "no matching call to '" + std::string(name) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += type_name(args[i]->type);
    }
    fail(loc, s + ")'");
}

// Resolves the callee's signature first so its params and result are filled in, then applies the
// checks in order. It rejects entry points, then calls with no current function
// (constant-expression context), then a wrong argument count.
ExprPtr Resolver::user_call(ModSym& s, std::vector<ExprPtr> args, SourceLoc loc) {
    resolve_signature(s);
    ir::Function* f = s.fn;
    if (f->stage != ir::Stage::None) fail(loc, "entry point " + q(f->name) + " cannot be called");
    if (!cur_fn_) fail(loc, "function calls are not allowed in constant expressions");
    // Pluralises the count, e.g. "expects 1 argument, found 3" versus "expects 2 arguments".
    if (args.size() != f->params.size())
        fail(loc, "function " + q(f->name) + " expects " + std::to_string(f->params.size()) + " argument" +
                      (f->params.size() == 1 ? "" : "s") + ", found " + std::to_string(args.size()));
    auto r = mk(ExprKind::Call, loc, f->result);
    r->callee = f;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Type* pt = f->params[i]->type;
        // Each argument must convert implicitly to its parameter type. Arguments are numbered from
        // 1 in the message.
        if (!convertible(args[i]->type, pt))
            fail(args[i]->loc, "argument " + std::to_string(i + 1) + " of " + q(f->name) + ": type mismatch: expected " +
                                   qt(pt) + ", found " + qt(args[i]->type));
        r->args.push_back(convert(std::move(args[i]), pt));
    }
    // insert().second is true only the first time this caller calls f. So callees lists each
    // callee once, in order of first call, even when f is called repeatedly.
    if (fn_extra_[cur_fn_].callee_set.insert(f).second) cur_fn_->callees.push_back(f);
    mark_calls(*r);
    return r;
}

// Dispatches on the constructor form. Full forms that are not scalars or structs are rewritten as
// the spelled-out Vec/Mat/Array form and resolved again.
ExprPtr Resolver::construct(const TypeCtor& c, std::vector<ExprPtr> args, SourceLoc loc, const ast::Expr& e) {
    // Folds to a constant when every part is constant. Otherwise it builds a runtime Construct
    // node whose parts are concretized. A type that is still abstract at that point is reported as
    // an internal error.
    auto finish = [&](const Type* t, std::vector<ExprPtr> parts) -> ExprPtr {
        if (all_const(parts)) return mk_const(cexpr::construct(t, consts(parts)), loc);
        auto r = mk(ExprKind::Construct, loc, t);
        for (auto& p : parts) r->args.push_back(concrete(std::move(p)));
        if (t->is_abstract()) fail(loc, "internal: abstract value at run time");
        mark_calls(*r);
        return r;
    };
    auto zero = [&](const Type* t) { return mk_const(cexpr::zero(t, loc), loc); };
    auto bad = [&]() { no_matching_call(e.name, args, loc); };

    switch (c.form) {
        case TypeCtor::Form::Full: {
            const Type* t = c.full;
            if (t->is_handle()) fail(loc, "type " + qt(t) + " cannot be constructed");
            // T() with no arguments yields T's zero value as a constant.
            if (args.empty()) return zero(t);
            if (t->is_scalar()) {
                if (args.size() != 1 || !args[0]->type->is_scalar()) bad();
                // A one-scalar constructor such as i32(x) uses explicit_convert, not convert's
                // implicit rules, so value conversions between scalar kinds are accepted here.
                return explicit_convert(std::move(args[0]), t, loc);
            }
            if (t->kind == Kind::Struct) {
                const auto& ms = t->st->members;
                if (args.size() != ms.size())
                    fail(loc, "structure " + qt(t) + " has " + std::to_string(ms.size()) + " members, found " +
                                  std::to_string(args.size()) + " values");
                // Members are matched positionally, and each value must convert implicitly to its
                // member's type.
                for (std::size_t i = 0; i < ms.size(); ++i) args[i] = convert(std::move(args[i]), ms[i].type);
                return finish(t, std::move(args));
            }
            // A vector, matrix or array through an alias: same as the spelled-out form.
            TypeCtor c2;
            c2.elem = t->elem;
            c2.n = t->n;
            c2.rows = t->rows;
            c2.form = t->kind == Kind::Vector   ? TypeCtor::Form::Vec
                      : t->kind == Kind::Matrix ? TypeCtor::Form::Mat
                                                : TypeCtor::Form::Array;
            return construct(c2, std::move(args), loc, e);
        }
        case TypeCtor::Form::Vec: {
            std::uint32_t n = c.n;
            // With no element type and no arguments, the result is a zero vector of abstract int;
            // for example, vec3() gives three abstract-int zeros.
            if (args.empty()) return zero(T.vec(c.elem ? c.elem : T.abstract_int(), n));
            // Splat form: vec3(1.0) repeats one scalar n times. Without an explicit element type,
            // the scalar's own type is used.
            if (args.size() == 1 && args[0]->type->is_scalar()) {
                ExprPtr a = std::move(args[0]);
                const Type* s = c.elem ? c.elem : a->type;
                a = convert(std::move(a), s);
                const Type* t = T.vec(s, n);
                if (a->cval) return mk_const(cexpr::splat(t, *a->cval), loc);
                auto r = mk(ExprKind::Splat, loc, t);
                r->args.push_back(std::move(a));
                mark_calls(*r);
                return r;
            }
            // A same-size vector is passed through unchanged when no element type is given.
            // Otherwise it is explicitly converted, e.g. vec3<f32>(v) for a vec3<i32> v.
            if (args.size() == 1 && args[0]->type->kind == Kind::Vector && args[0]->type->n == n) {
                if (!c.elem) return std::move(args[0]);
                return explicit_convert(std::move(args[0]), T.vec(c.elem, n), loc);
            }
            // General form: scalars count 1 and vectors count their size. For example, vec4(v2, 1,
            // 2) totals 2+1+1=4. Without an element type, all scalar types are unified; with one,
            // each argument's scalar must convert to it.
            std::uint32_t total = 0;
            const Type* s = c.elem;
            for (const auto& a : args) {
                const Type* at = a->type;
                if (at->kind != Kind::Vector && !at->is_scalar()) bad();
                total += at->kind == Kind::Vector ? at->n : 1;
                if (!c.elem) {
                    s = s ? unify_scalar(s, at->scalar()) : at->scalar();
                    if (!s) bad();
                } else if (!convertible(at->scalar(), c.elem)) {
                    bad();
                }
            }
            if (total != n)
                fail(loc, "vec" + std::to_string(n) + " needs " + std::to_string(n) + " components, found " +
                              std::to_string(total));
            // Each argument keeps its own shape but takes the final scalar type s.
            for (auto& a : args) {
                const Type* to = T.with_scalar(a->type, s);
                a = convert(std::move(a), to);
            }
            return finish(T.vec(s, n), std::move(args));
        }
        // c.n is the column count. Elements must be float or abstract int, and an abstract-int
        // result is raised to abstract float. So mat2x2(1, 0, 0, 1) becomes an abstract-float
        // matrix.
        case TypeCtor::Form::Mat: {
            std::uint32_t cols = c.n, rows = c.rows;
            if (args.empty()) return zero(T.mat(cols, rows, c.elem ? c.elem : T.abstract_float()));
            const Type* s = c.elem;
            for (const auto& a : args) {
                const Type* as = a->type->scalar();
                if (!as || !(as->is_float_scalar() || as->kind == Kind::AbstractInt)) bad();
                s = s ? unify_scalar(s, as) : as;
                if (!s) bad();
            }
            if (s->kind == Kind::AbstractInt) s = T.abstract_float();
            // A single matrix argument must have exactly the same column and row counts; only its
            // scalar type changes.
            if (args.size() == 1 && args[0]->type->kind == Kind::Matrix) {
                const Type* at = args[0]->type;
                if (at->n != cols || at->rows != rows) bad();
                return convert(std::move(args[0]), T.mat(cols, rows, s));
            }
            const Type* col = T.vec(s, rows);
            const Type* mt = T.mat(cols, rows, s);
            // Column form: exactly `cols` arguments, each a vector of length `rows`.
            if (args.size() == cols) {
                for (auto& a : args) {
                    if (a->type->kind != Kind::Vector || a->type->n != rows) bad();
                    a = convert(std::move(a), col);
                }
                return finish(mt, std::move(args));
            }
            // Scalar form in column-major order: column i takes args[i*rows .. i*rows+rows-1]. For
            // mat2x3 (2 columns, 3 rows), column 1 takes args[3], args[4] and args[5]. Each column
            // goes through finish, so constant columns fold on their own.
            if (args.size() == cols * rows) {
                std::vector<ExprPtr> columns;
                for (std::uint32_t i = 0; i < cols; ++i) {
                    std::vector<ExprPtr> comps;
                    for (std::uint32_t j = 0; j < rows; ++j) {
                        auto& a = args[i * rows + j];
                        if (!a->type->is_scalar()) bad();
                        comps.push_back(convert(std::move(a), s));
                    }
                    columns.push_back(finish(col, std::move(comps)));
                }
                return finish(mt, std::move(columns));
            }
            // Any other argument count matches no matrix form.
            bad();
            return nullptr;
        }
        case TypeCtor::Form::Array: {
            // With an explicit element type, the argument count must equal the declared count c.n.
            if (c.elem) {
                const Type* t = T.array(c.elem, c.n, loc);
                if (args.empty()) return zero(t);
                if (args.size() != c.n)
                    fail(loc, qt(t) + " needs " + std::to_string(c.n) + " elements, found " + std::to_string(args.size()));
                for (auto& a : args) a = convert(std::move(a), c.elem);
                return finish(t, std::move(args));
            }
            if (args.empty()) fail(loc, "'array()' needs elements or an explicit element type and count");
            // The element type is the first argument type that every argument converts to, concrete first.
            std::vector<const Type*> cands;
            for (const auto& a : args) cands.push_back(a->type);
            std::stable_sort(cands.begin(), cands.end(),
                             [](const Type* x, const Type* y) { return !x->is_abstract() && y->is_abstract(); });
            const Type* et = nullptr;
            for (const Type* cand : cands) {
                bool ok = true;
                for (const auto& a : args) ok = ok && convertible(a->type, cand);
                if (ok) {
                    et = cand;
                    break;
                }
            }
            if (!et) fail(loc, "array elements must all have the same type");
            if (!et->is_constructible()) fail(loc, "array elements cannot have type " + qt(et));
            // Checked before narrowing the count to uint32 for T.array.
            if (args.size() > 65536) fail(loc, "array element count is too large");
            const Type* t = T.array(et, static_cast<std::uint32_t>(args.size()), loc);
            for (auto& a : args) a = convert(std::move(a), et);
            return finish(t, std::move(args));
        }
    }
    // Reached only if the form matches no case above.
    bad();
    return nullptr;
}

// Looks the name up in kBuiltins. Through *found it tells the caller whether the name is a builtin
// at all, separately from a null return. Texture builtins take their own positional path. All
// others are typed per category, converted to the chosen types, and folded when possible.
ExprPtr Resolver::builtin(std::string_view name, std::vector<ExprPtr> args, SourceLoc loc, bool* found) {
    const BuiltinInfo* info = nullptr;
    for (const auto& b : kBuiltins)
        if (name == b.name) info = &b;
    *found = info != nullptr;
    if (!info) return nullptr;
    if (info->cat == Cat::Texture) return texture_builtin(info->fn, name, args, loc);
    auto bad = [&]() { no_matching_call(name, args, loc); };

    // Common type of the componentwise arguments: same shape, scalars unified.
    auto unify = [&](std::size_t count) -> const Type* {
        const Type* t = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const Type* at = args[i]->type;
            if (!at->scalar() || at->kind == Kind::Matrix) bad();
            if (!t) {
                t = at;
                continue;
            }
            if ((t->kind == Kind::Vector) != (at->kind == Kind::Vector)) bad();
            if (t->kind == Kind::Vector && t->n != at->n) bad();
            const Type* s = unify_scalar(t->scalar(), at->scalar());
            if (!s) bad();
            t = T.with_scalar(t, s);
        }
        return t;
    };
    // Raises abstract int to abstract float so that sqrt(4) type-checks, but rejects concrete
    // integers and bools.
    auto to_float = [&](const Type* t) {
        const Type* s = t->scalar();
        if (s->kind == Kind::AbstractInt) return T.with_scalar(t, T.abstract_float());
        if (!s->is_float_scalar()) bad();
        return t;
    };
    std::size_t want = 0;
    switch (info->cat) {
        case Cat::FloatUnary: case Cat::FloatVecUnary: case Cat::FloatToScalar: case Cat::NumericUnary:
        case Cat::SignedUnary: case Cat::AnyAll: case Cat::Deriv: want = 1; break;
        case Cat::FloatBinary: case Cat::FloatBinScalar: case Cat::Cross: case Cat::NumericBinary: want = 2; break;
        default: want = 3; break;
    }
    if (args.size() != want) bad();

    const Type* t = nullptr;       // what the arguments convert to
    const Type* result = nullptr;
    // Filled only when arguments need different target types (mix with a scalar blend, select).
    // Otherwise every argument converts to t.
    std::vector<const Type*> arg_types;
    switch (info->cat) {
        case Cat::FloatUnary:
        case Cat::FloatBinary:
        case Cat::Smoothstep:
            t = to_float(unify(want));
            result = t;
            break;
        case Cat::FloatVecUnary:
            t = to_float(unify(1));
            if (t->kind != Kind::Vector) bad();
            result = t;
            break;
        case Cat::FloatToScalar:
        case Cat::FloatBinScalar:
            t = to_float(unify(want));
            // dot requires vectors, while length and distance also accept scalars. All three
            // return the scalar type.
            if (info->fn == Fn::Dot && t->kind != Kind::Vector) bad();
            result = t->scalar();
            break;
        case Cat::Cross:
            t = to_float(unify(2));
            // cross is defined only for float vectors of size 3.
            if (t->kind != Kind::Vector || t->n != 3) bad();
            result = t;
            break;
        case Cat::NumericUnary:
        case Cat::NumericBinary:
        case Cat::Clamp:
            t = unify(want);
            if (t->scalar()->kind == Kind::Bool) bad();
            result = t;
            break;
        case Cat::SignedUnary:
            t = unify(1);
            // sign rejects bool and the unsigned u32, leaving signed integers and floats.
            if (t->scalar()->kind == Kind::Bool || t->scalar()->kind == Kind::U32) bad();
            result = t;
            break;
        case Cat::Mix: {
            // Scalar-blend form: the first argument is a vector and the third is not. For
            // mix(vec3<f32>, vec3<f32>, 0.5), t is vec3<f32> and s unifies f32 with abstract float
            // to f32. The arguments then convert to vec3<f32>, vec3<f32> and f32.
            if (args[2]->type->kind != Kind::Vector && args[0]->type->kind == Kind::Vector) {
                // mix(vecN, vecN, scalar)
                if (!args[2]->type->is_scalar()) bad();
                t = to_float(unify(2));
                const Type* s = unify_scalar(t->scalar(), args[2]->type);
                if (!s) bad();
                if (s->kind == Kind::AbstractInt) s = T.abstract_float();
                if (!s->is_float_scalar()) bad();
                t = T.with_scalar(t, s);
                arg_types = {t, t, s};
            } else {
                t = to_float(unify(3));
            }
            result = t;
            break;
        }
        case Cat::Select: {
            const Type* c = args[2]->type;
            // The condition must be a bool scalar or a bool vector. A vector condition requires
            // vector operands of the same size; a scalar condition selects between whole operands
            // of any shape.
            if (c->scalar() != T.bool_t() || c->kind == Kind::Matrix) bad();
            t = unify(2);
            if (c->kind == Kind::Vector && (t->kind != Kind::Vector || t->n != c->n)) bad();
            arg_types = {t, t, c};
            result = t;
            break;
        }
        case Cat::AnyAll:
            if (args[0]->type->scalar() != T.bool_t() || args[0]->type->kind == Kind::Matrix) bad();
            t = args[0]->type;
            result = T.bool_t();
            break;
        case Cat::Deriv:
            t = to_float(unify(1));
            // The argument is concretized so the runtime node has a concrete type. Derivatives are
            // also excluded from constant folding below.
            t = T.concretize(t);
            result = t;
            note_frag_only(loc, std::string(name));
            break;
        case Cat::Texture: break;
    }
    if (arg_types.empty()) arg_types.assign(want, t);
    for (std::size_t i = 0; i < want; ++i) args[i] = convert(std::move(args[i]), arg_types[i]);
    // cexpr::builtin may return null for a call it cannot fold. In that case the code falls
    // through and emits a runtime node.
    if (info->cat != Cat::Deriv && all_const(args)) {
        if (ir::ConstPtr c = cexpr::builtin(info->fn, consts(args), result, loc)) return mk_const(std::move(c), loc);
    }
    // If folding did not happen, an abstract result cannot be left at run time, so the arguments
    // and the result are concretized.
    if (result->is_abstract()) {
        for (auto& a : args) a = concrete(std::move(a));
        result = T.concretize(result);
    }
    auto r = mk(ExprKind::Builtin, loc, result);
    r->fn = info->fn;
    r->args = std::move(args);
    mark_calls(*r);
    return r;
}

// args[0] must be a texture. The cursor i then consumes the remaining arguments positionally
// through the take helpers. Each helper checks that its argument is present and well typed, then
// advances. Arguments left over at the end are rejected. `args` is taken by reference and moved
// into the node.
ExprPtr Resolver::texture_builtin(Fn fn, std::string_view name, std::vector<ExprPtr>& args, SourceLoc loc) {
    auto bad = [&]() { no_matching_call(name, args, loc); };
    if (args.empty() || args[0]->type->kind != Kind::Texture) bad();
    const Type* tt = args[0]->type;
    bool depth = tt->tex == TexShape::Depth2D || tt->tex == TexShape::Depth2DArray;
    bool arrayed = tt->tex == TexShape::Tex2DArray || tt->tex == TexShape::Depth2DArray;
    const Type* vec2f = T.vec(T.f32(), 2);
    const Type* vec4f = T.vec(T.f32(), 4);
    std::size_t i = 1;
    // Compare builtins need a comparison sampler; the others need a non-comparison sampler.
    auto take_sampler = [&](bool comparison) {
        if (args.size() <= i || args[i]->type->kind != Kind::Sampler || args[i]->type->comparison != comparison) bad();
        ++i;
    };
    auto take = [&](const Type* want) {
        if (args.size() <= i || !convertible(args[i]->type, want)) bad();
        args[i] = convert(std::move(args[i]), want);
        ++i;
    };
    // n == 1 requires an integer scalar, and n > 1 requires an integer vector of size n. The value
    // is concretized rather than converted to a fixed integer type.
    auto take_int = [&](std::uint32_t n) {
        if (args.size() <= i) bad();
        const Type* at = args[i]->type;
        const Type* s = at->scalar();
        if (!s || at->kind == Kind::Matrix || !s->is_int_scalar()) bad();
        if ((n == 1) != at->is_scalar() || (n > 1 && at->n != n)) bad();
        args[i] = concrete(std::move(args[i]));
        ++i;
    };
    // Depth textures yield a single f32 and colour textures a vec4<f32>. textureDimensions
    // overrides this result.
    const Type* result = depth ? T.f32() : vec4f;
    switch (fn) {
        // Argument order: texture, sampler, vec2<f32> coordinates, then an integer layer for
        // arrayed textures.
        case Fn::TextureSample:
            note_frag_only(loc, std::string(name));
            take_sampler(false);
            take(vec2f);
            if (arrayed) take_int(1);
            break;
        case Fn::TextureSampleLevel:
            take_sampler(false);
            take(vec2f);
            if (arrayed) take_int(1);
            // The level is an integer for depth textures and f32 otherwise.
            if (depth) take_int(1);
            else take(T.f32());
            break;
        case Fn::TextureSampleCompare:
        case Fn::TextureSampleCompareLevel:
            // Only the non-level compare form is restricted to fragment shaders. Both forms
            // require a depth texture and end with an f32 reference value.
            if (fn == Fn::TextureSampleCompare) note_frag_only(loc, std::string(name));
            if (!depth) bad();
            take_sampler(true);
            take(vec2f);
            if (arrayed) take_int(1);
            take(T.f32());
            break;
        case Fn::TextureLoad:
            // Argument order: integer vec2 coordinates, a layer for arrayed textures, then an
            // integer level.
            take_int(2);
            if (arrayed) take_int(1);
            take_int(1);
            break;
        case Fn::TextureDimensions:
            // The level argument is optional, and the result is vec2<u32> for every texture shape.
            if (args.size() > 1) take_int(1);
            result = T.vec(T.u32(), 2);
            break;
        default: bad();
    }
    if (i != args.size()) bad();
    auto r = mk(ExprKind::Builtin, loc, result);
    r->fn = fn;
    r->args = std::move(args);
    mark_calls(*r);
    return r;
}

}  // namespace engine_rhi::wgsl
