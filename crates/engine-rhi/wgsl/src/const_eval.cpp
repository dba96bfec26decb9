/*
 * Folds WGSL constant expressions on flattened values: a ConstVal is a type plus one Scalar per
 * component, vectors, matrix columns, array elements and struct members laid out one after another
 * in order. Float kinds use Scalar::f and integer and bool kinds use Scalar::i, which holds i32
 * sign-extended and u32 zero-extended in 64 bits. Each operation builds a new ConstVal, reports
 * invalid results by calling fail with the source location, and returns nullptr for any case it
 * does not fold (matrix operands, values with no scalar type, unlisted operators or builtins).
 * construct, member and swizzle rely on the same component order that offset_of_element computes.
 */
#include "const_eval.hpp"

#include <cmath>
#include <limits>

namespace engine_rhi::wgsl::cexpr {

using ir::ConstPtr;
using ir::ConstVal;
using ir::Scalar;

namespace {

// Keeps only the low 32 bits for concrete integer kinds: for I32, 2147483648 becomes -2147483648;
// for U32, -1 becomes 4294967295. Abstract integers pass through unchanged.
std::int64_t wrap_int(Kind k, std::int64_t v) {
    if (k == Kind::I32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    if (k == Kind::U32) return static_cast<std::uint32_t>(v);
    return v;
}

// Rejects infinities and NaN (for example from 1.0 / 0.0), then rounds f32 results to single
// precision so a folded value equals what the f32 type can hold; abstract floats keep full double
// precision.
double fix_float(Kind k, double v, SourceLoc loc) {
    if (!std::isfinite(v)) fail(loc, "constant expression has a value that is not finite");
    if (k == Kind::F32) {
        if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
            fail(loc, "constant expression overflows f32");
        return static_cast<double>(static_cast<float>(v));
    }
    return v;
}

// Returns the index of the first scalar of element index in the flattened value: for a matrix with
// rows == 3, column 2 starts at scalar 6; for a struct it is the sum of the scalar counts of all
// earlier members.
std::uint32_t offset_of_element(const Type* t, std::uint32_t index) {
    switch (t->kind) {
        case Kind::Vector: return index;
        case Kind::Matrix: return index * t->rows;
        case Kind::Array: return index * scalar_count(t->elem);
        case Kind::Struct: {
            std::uint32_t off = 0;
            for (std::uint32_t i = 0; i < index; ++i) off += scalar_count(t->st->members[i].type);
            return off;
        }
        default: return 0;
    }
}

// Converts one component; Bool sources read s.i for every target.
Scalar convert_scalar(Kind from, Kind to, Scalar s, SourceLoc loc) {
    Scalar r;
    bool from_float = from == Kind::F32 || from == Kind::AbstractFloat;
    double fv = from_float ? s.f : static_cast<double>(s.i);
    bool abstract_src = from == Kind::AbstractInt || from == Kind::AbstractFloat;
    switch (to) {
        case Kind::Bool: r.i = from_float ? (s.f != 0.0) : (s.i != 0); break;
        case Kind::F32:
        case Kind::AbstractFloat:
            if (from == Kind::Bool) fv = static_cast<double>(s.i);
            // Only an abstract source is an error here; a concrete source clamps, so 1e39 from an
            // AbstractFloat fails but the same magnitude from another kind becomes ±FLT_MAX.
            if (to == Kind::F32 && std::fabs(fv) > static_cast<double>(std::numeric_limits<float>::max())) {
                if (abstract_src) fail(loc, "value cannot be represented as f32");
                fv = std::copysign(static_cast<double>(std::numeric_limits<float>::max()), fv);
            }
            r.f = to == Kind::F32 ? static_cast<double>(static_cast<float>(fv)) : fv;
            break;
        case Kind::I32:
        case Kind::U32:
        case Kind::AbstractInt: {
            // Bounds as doubles so float sources can be compared directly; the AbstractInt bounds
            // round to ±2^63 in double.
            double lo = to == Kind::I32 ? -2147483648.0 : to == Kind::U32 ? 0.0 : -9223372036854775808.0;
            double hi = to == Kind::I32 ? 2147483647.0 : to == Kind::U32 ? 4294967295.0 : 9223372036854775807.0;
            if (from == Kind::Bool) {
                r.i = s.i;
            } else if (from_float) {
                if (abstract_src) {
                    if (to == Kind::AbstractInt) return r;  // never asked for
                    // An abstract float outside the target range is an error, e.g. 3e9 to i32;
                    // concrete floats fall through to clamping instead.
                    if (fv < lo || fv > hi) fail(loc, "value cannot be represented as " + std::string(to == Kind::I32 ? "i32" : "u32"));
                }
                double t = std::trunc(fv);
                // NaN maps to 0, and out-of-range values clamp to the ends of the range.
                if (std::isnan(t)) t = 0;
                if (t < lo) t = lo;
                // The upper clamps are the largest f32 values below 2^31 and 2^32 (2^31 - 128 and
                // 2^32 - 256, since f32 keeps 24 significant bits), so the clamped value is itself
                // one an f32 can hold.
                if (t > hi) t = to == Kind::I32 ? 2147483520.0 : to == Kind::U32 ? 4294967040.0 : t;
                r.i = static_cast<std::int64_t>(t);
            } else if (from == Kind::AbstractInt) {
                // An abstract integer must fit exactly: -1 to u32 or 3000000000 to i32 fails
                // rather than wrapping.
                if (static_cast<double>(s.i) < lo || static_cast<double>(s.i) > hi)
                    fail(loc, "value " + std::to_string(s.i) + " cannot be represented as " +
                                  std::string(to == Kind::I32 ? "i32" : "u32"));
                r.i = s.i;
            } else {
                // E.g. i32 -1 becomes u32 4294967295 and back; a concrete source converted to
                // AbstractInt is left as is.
                r.i = wrap_int(to, s.i);  // i32 <-> u32 keeps the bits
            }
            break;
        }
        default: break;
    }
    return r;
}

// Componentwise application with broadcasting of a scalar operand.
template <typename F>
ConstPtr map2(const ConstVal& a, const ConstVal& b, const Type* result, F f) {
    auto out = std::make_shared<ConstVal>();
    out->type = result;
    // n is the larger component count; an operand with one scalar is reused at every index, so
    // vec3(1, 2, 3) * 2 gives 2, 4, 6. The other operand must have n components or exactly one.
    std::size_t n = std::max(a.s.size(), b.s.size());
    out->s.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out->s[i] = f(a.s[a.s.size() == 1 ? 0 : i], b.s[b.s.size() == 1 ? 0 : i]);
    return out;
}

}  // namespace

// Both fields are stored; readers use f or i according to the kind of t.
ConstPtr scalar(const Type* t, double f, std::int64_t i) {
    auto v = std::make_shared<ConstVal>();
    v->type = t;
    v->s.push_back({f, i});
    return v;
}

ConstPtr zero(const Type* t, SourceLoc loc) {
    std::uint32_t n = scalar_count(t);
    // The size check comes before resize so an oversized type such as a huge array fails with a
    // diagnostic instead of allocating.
    if (n > kMaxScalars) fail(loc, "constant value of type '" + type_name(t) + "' is too large");
    auto v = std::make_shared<ConstVal>();
    v->type = t;
    v->s.resize(n);
    return v;
}

ConstPtr convert(const ConstVal& v, const Type* to, SourceLoc loc) {
    // Same type: a plain copy, no per-component work.
    if (v.type == to) return std::make_shared<ConstVal>(v);
    const Type* fs = v.type->scalar();
    const Type* ts = to->scalar();
    // For arrays the scalar kind is found by walking through nested arrays, e.g. array<array<f32,
    // 2>, 3> yields f32, on both sides.
    if (v.type->kind == Kind::Array) {
        fs = v.type->elem;
        while (fs->kind == Kind::Array) fs = fs->elem;
        fs = fs->scalar();
        ts = to->elem;
        while (ts->kind == Kind::Array) ts = ts->elem;
        ts = ts->scalar();
    }
    // nullptr when either side has no scalar kind, such as a struct.
    if (!fs || !ts) return nullptr;
    auto out = std::make_shared<ConstVal>();
    out->type = to;
    out->s.reserve(v.s.size());
    // Converts component by component and keeps the count, so to must have the same shape as
    // v.type.
    for (const Scalar& s : v.s) out->s.push_back(convert_scalar(fs->kind, ts->kind, s, loc));
    return out;
}

ConstPtr unary(ir::UnOp op, const ConstVal& v, SourceLoc loc) {
    const Type* st = v.type->scalar();
    if (!st) return nullptr;
    auto out = std::make_shared<ConstVal>(v);
    for (Scalar& s : out->s) {
        switch (op) {
            case ir::UnOp::Neg:
                if (st->is_float_scalar()) {
                    s.f = -s.f;
                } else {
                    if (st->kind == Kind::AbstractInt && s.i == std::numeric_limits<std::int64_t>::min())
                        fail(loc, "abstract integer overflow in constant expression");
                    // Negates through unsigned arithmetic to avoid signed overflow in C++, then
                    // wraps: i32 -(-2147483648) yields 2147483648, which wraps back to
                    // -2147483648.
                    s.i = wrap_int(st->kind, static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(s.i)));
                }
                break;
            case ir::UnOp::Not: s.i = !s.i; break;
            // The complement of a zero-extended u32 is negative in 64 bits; wrapping restores it,
            // so ~0u becomes 4294967295.
            case ir::UnOp::BitNot: s.i = wrap_int(st->kind, ~s.i); break;
        }
    }
    return out;
}

ConstPtr binary(ir::BinOp op, const ConstVal& a, const ConstVal& b, const Type* result, SourceLoc loc) {
    using ir::BinOp;
    if (a.type->kind == Kind::Matrix || b.type->kind == Kind::Matrix) return nullptr;
    // The scalar kind is taken from a alone, so both operands are expected to share it.
    const Type* st = a.type->scalar();
    if (!st || !b.type->scalar()) return nullptr;
    Kind k = st->kind;
    bool fl = st->is_float_scalar();
    auto ovf = [&](bool o) {
        if (o) fail(loc, "abstract integer overflow in constant expression");
    };
    switch (op) {
        case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Rem:
            return map2(a, b, result, [&](Scalar x, Scalar y) {
                Scalar r;
                if (fl) {
                    double v = 0;
                    switch (op) {
                        case BinOp::Add: v = x.f + y.f; break;
                        case BinOp::Sub: v = x.f - y.f; break;
                        case BinOp::Mul: v = x.f * y.f; break;
                        case BinOp::Div: v = x.f / y.f; break;
                        // Rem on floats uses fmod, whose result takes the sign of the dividend:
                        // -7.0 % 3.0 gives -1.0.
                        default: v = std::fmod(x.f, y.f); break;
                    }
                    // A float division by zero gives an infinity, which fix_float rejects.
                    r.f = fix_float(k, v, loc);
                    return r;
                }
                if ((op == BinOp::Div || op == BinOp::Rem) && y.i == 0)
                    fail(loc, "integer division by zero in constant expression");
                std::int64_t v = 0;
                if (k == Kind::AbstractInt) {
                    switch (op) {
                        // Abstract integers use the full 64 bits, so any overflow is an error
                        // instead of wrapping.
                        case BinOp::Add: ovf(__builtin_add_overflow(x.i, y.i, &v)); break;
                        case BinOp::Sub: ovf(__builtin_sub_overflow(x.i, y.i, &v)); break;
                        case BinOp::Mul: ovf(__builtin_mul_overflow(x.i, y.i, &v)); break;
                        case BinOp::Div:
                            ovf(x.i == std::numeric_limits<std::int64_t>::min() && y.i == -1);
                            v = x.i / y.i;
                            break;
                        default:
                            ovf(x.i == std::numeric_limits<std::int64_t>::min() && y.i == -1);
                            v = x.i % y.i;
                            break;
                    }
                } else {
                    // Concrete 32-bit values are combined as uint64 and then wrapped, so overflow
                    // is well defined: i32 2147483647 + 1 gives -2147483648, and the low 32 bits
                    // of a u32 product stay exact.
                    std::uint64_t ux = static_cast<std::uint64_t>(x.i), uy = static_cast<std::uint64_t>(y.i);
                    switch (op) {
                        case BinOp::Add: v = static_cast<std::int64_t>(ux + uy); break;
                        case BinOp::Sub: v = static_cast<std::int64_t>(ux - uy); break;
                        case BinOp::Mul: v = static_cast<std::int64_t>(ux * uy); break;
                        case BinOp::Div:
                            // The only concrete quotient that leaves the range is INT32_MIN / -1,
                            // which fails instead of wrapping.
                            if (k == Kind::I32 && x.i == -2147483648LL && y.i == -1) fail(loc, "i32 overflow in constant expression");
                            v = x.i / y.i;
                            break;
                        default:
                            if (k == Kind::I32 && x.i == -2147483648LL && y.i == -1) fail(loc, "i32 overflow in constant expression");
                            v = x.i % y.i;
                            break;
                    }
                }
                r.i = wrap_int(k, v);
                return r;
            });
        case BinOp::And: case BinOp::Or: case BinOp::Xor:
            return map2(a, b, result, [&](Scalar x, Scalar y) {
                Scalar r;
                // No wrap is needed: two in-range values of the same kind, both sign- or both
                // zero-extended, give an in-range result.
                r.i = op == BinOp::And ? (x.i & y.i) : op == BinOp::Or ? (x.i | y.i) : (x.i ^ y.i);
                return r;
            });
        case BinOp::Shl: case BinOp::Shr:
            return map2(a, b, result, [&](Scalar x, Scalar y) {
                Scalar r;
                std::int64_t width = k == Kind::AbstractInt ? 64 : 32;
                // Shift amounts must be below the bit width: 64 for abstract integers, 32 for i32
                // and u32.
                if (y.i < 0 || y.i >= width) fail(loc, "shift amount is out of range in constant expression");
                if (op == BinOp::Shl) {
                    // Shifted as uint64 and then wrapped, so u32 1 << 31 gives 2147483648 and i32
                    // 1 << 31 gives -2147483648.
                    r.i = wrap_int(k, static_cast<std::int64_t>(static_cast<std::uint64_t>(x.i) << y.i));
                } else if (k == Kind::U32) {
                    r.i = static_cast<std::int64_t>(static_cast<std::uint64_t>(x.i) >> y.i);
                } else {
                    // Signed kinds shift their sign-extended value, so i32 -8 >> 1 gives -4.
                    r.i = x.i >> y.i;
                }
                return r;
            });
        case BinOp::LogicalAnd: case BinOp::LogicalOr:
            return map2(a, b, result, [&](Scalar x, Scalar y) {
                Scalar r;
                r.i = op == BinOp::LogicalAnd ? (x.i && y.i) : (x.i || y.i);
                return r;
            });
        case BinOp::Eq: case BinOp::Ne: case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge:
            return map2(a, b, result, [&](Scalar x, Scalar y) {
                Scalar r;
                int c;
                // A three-way comparison on f or i, chosen by kind, gives one code path for all
                // six comparison operators.
                if (fl) c = x.f < y.f ? -1 : x.f > y.f ? 1 : 0;
                else c = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
                bool v = false;
                switch (op) {
                    case BinOp::Eq: v = c == 0; break;
                    case BinOp::Ne: v = c != 0; break;
                    case BinOp::Lt: v = c < 0; break;
                    case BinOp::Le: v = c <= 0; break;
                    case BinOp::Gt: v = c > 0; break;
                    default: v = c >= 0; break;
                }
                r.i = v;
                return r;
            });
    }
    // Operators not listed above are not folded.
    return nullptr;
}

ConstPtr builtin(ir::Fn fn, const std::vector<const ConstVal*>& args, const Type* result, SourceLoc loc) {
    using ir::Fn;
    if (args.empty()) return nullptr;
    // The scalar kind of the first argument selects float or integer handling for every argument.
    const Type* st = args[0]->type->scalar();
    if (!st) return nullptr;
    Kind k = st->kind;
    bool fl = st->is_float_scalar();
    // comp broadcasts like map2: an argument with one scalar is reused at every index up to n, the
    // largest count.
    auto comp = [&](std::size_t a, std::size_t i) { return args[a]->s[args[a]->s.size() == 1 ? 0 : i]; };
    std::size_t n = args[0]->s.size();
    for (auto* a : args) n = std::max(n, a->s.size());
    auto out = std::make_shared<ConstVal>();
    out->type = result;
    auto f1 = [&](double (*f)(double)) {
        out->s.resize(n);
        // Every result goes through fix_float, so sqrt(-1.0) or log(0.0) fails instead of folding
        // to NaN or an infinity.
        for (std::size_t i = 0; i < n; ++i) out->s[i].f = fix_float(k, f(comp(0, i).f), loc);
        return out;
    };
    switch (fn) {
        case Fn::Sqrt: return f1([](double x) { return std::sqrt(x); });
        case Fn::InverseSqrt: return f1([](double x) { return 1.0 / std::sqrt(x); });
        case Fn::Exp: return f1([](double x) { return std::exp(x); });
        case Fn::Exp2: return f1([](double x) { return std::exp2(x); });
        case Fn::Log: return f1([](double x) { return std::log(x); });
        case Fn::Log2: return f1([](double x) { return std::log2(x); });
        case Fn::Sin: return f1([](double x) { return std::sin(x); });
        case Fn::Cos: return f1([](double x) { return std::cos(x); });
        case Fn::Tan: return f1([](double x) { return std::tan(x); });
        case Fn::Asin: return f1([](double x) { return std::asin(x); });
        case Fn::Acos: return f1([](double x) { return std::acos(x); });
        case Fn::Atan: return f1([](double x) { return std::atan(x); });
        case Fn::Floor: return f1([](double x) { return std::floor(x); });
        case Fn::Ceil: return f1([](double x) { return std::ceil(x); });
        // nearbyint under the default rounding mode rounds ties to even: round(2.5) gives 2.0 and
        // round(3.5) gives 4.0.
        case Fn::Round: return f1([](double x) { return std::nearbyint(x); });
        case Fn::Trunc: return f1([](double x) { return std::trunc(x); });
        // Always non-negative: fract(-0.25) gives 0.75.
        case Fn::Fract: return f1([](double x) { return x - std::floor(x); });
        case Fn::Abs:
        case Fn::Sign:
            out->s.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                Scalar x = comp(0, i);
                if (fl) {
                    out->s[i].f = fn == Fn::Abs ? std::fabs(x.f) : (x.f > 0 ? 1.0 : x.f < 0 ? -1.0 : 0.0);
                } else if (fn == Fn::Abs) {
                    if (k == Kind::AbstractInt && x.i == std::numeric_limits<std::int64_t>::min())
                        fail(loc, "abstract integer overflow in constant expression");
                    // Uses the same unsigned negation as unary, so i32 abs(-2147483648) wraps to
                    // -2147483648.
                    out->s[i].i = wrap_int(k, x.i < 0 ? static_cast<std::int64_t>(0ull - static_cast<std::uint64_t>(x.i)) : x.i);
                } else {
                    out->s[i].i = x.i > 0 ? 1 : x.i < 0 ? -1 : 0;
                }
            }
            return out;
        case Fn::Min: case Fn::Max: case Fn::Clamp:
            out->s.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                Scalar x = comp(0, i), y = comp(1, i);
                if (fn == Fn::Clamp) {
                    Scalar hi = comp(2, i);
                    // Computed as min(max(x, lo), hi), so when lo > hi the result is hi: clamp(5,
                    // 7, 3) gives 3.
                    if (fl) out->s[i].f = std::min(std::max(x.f, y.f), hi.f);
                    else out->s[i].i = std::min(std::max(x.i, y.i), hi.i);
                } else if (fl) {
                    out->s[i].f = fn == Fn::Min ? std::fmin(x.f, y.f) : std::fmax(x.f, y.f);
                } else {
                    out->s[i].i = fn == Fn::Min ? std::min(x.i, y.i) : std::max(x.i, y.i);
                }
            }
            return out;
        case Fn::Pow: case Fn::Atan2: case Fn::Step:
            out->s.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                double x = comp(0, i).f, y = comp(1, i).f;
                // step(edge, x) gives 1.0 when x >= edge: step(0.5, 0.7) is 1.0.
                double v = fn == Fn::Pow ? std::pow(x, y) : fn == Fn::Atan2 ? std::atan2(x, y) : (y >= x ? 1.0 : 0.0);
                out->s[i].f = fix_float(k, v, loc);
            }
            return out;
        case Fn::Mix: case Fn::Smoothstep:
            out->s.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                double x = comp(0, i).f, y = comp(1, i).f, z = comp(2, i).f;
                double v;
                if (fn == Fn::Mix) {
                    v = x * (1.0 - z) + y * z;
                } else {
                    // The ratio is clamped to [0, 1] before the cubic: smoothstep(0, 2, 1) gives t
                    // = 0.5 and 0.25 * 2 = 0.5.
                    double t = std::min(std::max((z - x) / (y - x), 0.0), 1.0);
                    v = t * t * (3.0 - 2.0 * t);
                }
                out->s[i].f = fix_float(k, v, loc);
            }
            return out;
        case Fn::Dot: case Fn::Length: case Fn::Distance: {
            double sum = 0;
            // Iterates over the first argument's components. For Distance both factors become the
            // difference, and for Length the value is squared, so length(vec2(3, 4)) sums 25 and
            // returns 5.
            for (std::size_t i = 0; i < args[0]->s.size(); ++i) {
                double x = comp(0, i).f;
                double y = fn == Fn::Dot ? comp(1, i).f : fn == Fn::Distance ? x - comp(1, i).f : x;
                if (fn == Fn::Distance) x = y;
                sum += x * y;
            }
            out->s.resize(1);
            out->s[0].f = fix_float(k, fn == Fn::Dot ? sum : std::sqrt(sum), loc);
            return out;
        }
        case Fn::Normalize: {
            double sum = 0;
            for (const Scalar& s : args[0]->s) sum += s.f * s.f;
            double len = std::sqrt(sum);
            out->s.resize(n);
            // A zero vector divides 0 by 0, and the NaN fails in fix_float.
            for (std::size_t i = 0; i < n; ++i) out->s[i].f = fix_float(k, comp(0, i).f / len, loc);
            return out;
        }
        case Fn::Cross: {
            const auto& a = args[0]->s;
            const auto& b = args[1]->s;
            // Reads components 0 to 2 of both operands, so both must be three-component vectors.
            out->s.resize(3);
            out->s[0].f = fix_float(k, a[1].f * b[2].f - a[2].f * b[1].f, loc);
            out->s[1].f = fix_float(k, a[2].f * b[0].f - a[0].f * b[2].f, loc);
            out->s[2].f = fix_float(k, a[0].f * b[1].f - a[1].f * b[0].f, loc);
            return out;
        }
        case Fn::Select: {
            out->s.resize(n);
            // The third argument is the condition: true picks args[1] and false picks args[0]; a
            // scalar condition applies to every component.
            for (std::size_t i = 0; i < n; ++i) out->s[i] = comp(2, i).i ? comp(1, i) : comp(0, i);
            return out;
        }
        case Fn::Any: case Fn::All: {
            bool any = false, all = true;
            for (const Scalar& s : args[0]->s) {
                any = any || s.i;
                all = all && s.i;
            }
            out->s.resize(1);
            // Reduces over every component of the first argument to one bool.
            out->s[0].i = fn == Fn::Any ? any : all;
            return out;
        }
        default: return nullptr;
    }
}

ConstPtr construct(const Type* t, const std::vector<const ConstVal*>& args) {
    auto out = std::make_shared<ConstVal>();
    out->type = t;
    // Concatenates the arguments' scalars in order, so vec4(vec2(a, b), c, d) gives a, b, c, d,
    // the same order offset_of_element assumes. Counts and kinds are not checked here.
    for (const ConstVal* a : args) out->s.insert(out->s.end(), a->s.begin(), a->s.end());
    return out;
}

ConstPtr splat(const Type* t, const ConstVal& v) {
    auto out = std::make_shared<ConstVal>();
    out->type = t;
    // Makes t->n copies of the first scalar: vec3(2.0) gives 2, 2, 2.
    out->s.assign(t->n, v.s[0]);
    return out;
}

ConstPtr member(const ConstVal& v, std::uint32_t index, const Type* member_type) {
    std::uint32_t off = offset_of_element(v.type, index);
    std::uint32_t n = scalar_count(member_type);
    auto out = std::make_shared<ConstVal>();
    out->type = member_type;
    // Copies the slice [off, off + n): member 1 of a struct {a: vec2<f32>, b: f32} is scalar 2;
    // column 1 of a matrix with rows == 3 is scalars 3 to 5.
    out->s.assign(v.s.begin() + off, v.s.begin() + off + n);
    return out;
}

ConstPtr swizzle(const ConstVal& v, const std::uint8_t* comps, std::uint8_t n, const Type* result) {
    auto out = std::make_shared<ConstVal>();
    out->type = result;
    // Component indices address v.s directly, which only matches vectors: .zx of vec3(1, 2, 3)
    // gives 3, 1.
    for (std::uint8_t i = 0; i < n; ++i) out->s.push_back(v.s[comps[i]]);
    return out;
}

}  // namespace engine_rhi::wgsl::cexpr
