#pragma once

// The resolved, typed module: every name bound to its declaration, every
// expression typed, abstract numbers made concrete, constant expressions
// folded. Back-end writers (SPIR-V now, GLSL ES later) walk this tree.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diag.hpp"
#include "types.hpp"

namespace engine_rhi::wgsl::ir {

// One flattened scalar of a constant: floats in f, integers and booleans in i.
struct Scalar {
    double f = 0.0;
    std::int64_t i = 0;
};

// A constant value of any constructible type, scalars flattened in memory order
// (vector components, matrix columns, array elements, structure members).
struct ConstVal {
    const Type* type = nullptr;
    std::vector<Scalar> s;
};
using ConstPtr = std::shared_ptr<const ConstVal>;

enum class Space : std::uint8_t { None, Function, Private, Uniform, Handle };

struct Local {
    std::string name;
    const Type* type = nullptr;
    bool is_var = false;    // a function-scope var (has storage); else let or parameter
    bool is_param = false;
    // A let read by a loop's continuing block: a jump to the continuing block
    // may skip its definition, so back ends keep it in memory, not in a register.
    bool read_in_continuing = false;
    SourceLoc loc;
};

struct Global {
    std::string name;
    const Type* type = nullptr;
    Space space = Space::Private;
    std::uint32_t group = 0;
    std::uint32_t binding = 0;
    ConstPtr init;  // var<private> initializer, may be null
    SourceLoc loc;
};

enum class UnOp : std::uint8_t { Neg, Not, BitNot };
enum class BinOp : std::uint8_t {
    Add, Sub, Mul, Div, Rem,
    And, Or, Xor, Shl, Shr,
    LogicalAnd, LogicalOr,  // short-circuit
    Eq, Ne, Lt, Le, Gt, Ge,
};

enum class Fn : std::uint8_t {
    Abs, Min, Max, Clamp, Mix, Step, Smoothstep, Sqrt, InverseSqrt, Pow, Exp, Exp2, Log, Log2,
    Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Floor, Ceil, Round, Trunc, Fract, Sign,
    Length, Distance, Dot, Cross, Normalize, Select, Any, All,
    Dpdx, Dpdy, Fwidth,
    TextureSample, TextureSampleLevel, TextureSampleCompare, TextureSampleCompareLevel,
    TextureLoad, TextureDimensions,
};

struct Function;

enum class ExprKind : std::uint8_t {
    Const,      // cval
    LocalRef,   // local
    GlobalRef,  // global
    Unary,      // un args[0]
    Binary,     // bin args[0], args[1]
    Call,       // callee(args)
    Builtin,    // fn(args)
    Construct,  // type(args): components of a vector, columns of a matrix, elements, members
    Splat,      // vector of args[0] repeated
    Convert,    // value conversion of args[0] to type (same shape)
    Bitcast,    // bit reinterpretation of args[0]
    Member,     // args[0].member
    Index,      // args[0][args[1]]
    Swizzle,    // args[0].swz[0..swz_n)
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind = ExprKind::Const;
    SourceLoc loc;
    const Type* type = nullptr;  // the stored type for references
    bool is_ref = false;         // names memory (var, uniform, ...); read with a load
    Space space = Space::None;   // for references
    ConstPtr cval;               // set when this is a constant expression
    UnOp un = UnOp::Neg;
    BinOp bin = BinOp::Add;
    Fn fn = Fn::Abs;
    const Function* callee = nullptr;
    Local* local = nullptr;
    Global* global = nullptr;
    std::uint32_t member = 0;
    std::uint8_t swz[4] = {0, 0, 0, 0};
    std::uint8_t swz_n = 0;
    bool has_call = false;  // a user function call somewhere inside (side effects)
    std::vector<ExprPtr> args;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

enum class StmtKind : std::uint8_t {
    Block,     // body
    Let,       // local = value
    Var,       // local, value (null: zero)
    Store,     // target = value (target is a reference)
    Compound,  // target bin= value
    Eval,      // value evaluated for its effects
    If,        // value ? body : else_body
    Loop,      // loop { if value is set and false: break; body; continuing { cont; break if break_if } }
    Break,
    Continue,
    Return,    // value may be null
    Discard,
};

struct Stmt {
    StmtKind kind = StmtKind::Block;
    SourceLoc loc;
    Local* local = nullptr;
    ExprPtr target;
    ExprPtr value;
    BinOp bin = BinOp::Add;
    std::vector<StmtPtr> body;
    std::vector<StmtPtr> else_body;
    std::vector<StmtPtr> cont;
    ExprPtr break_if;
};

enum class Stage : std::uint8_t { None, Vertex, Fragment };

struct Function {
    std::string name;
    SourceLoc loc;
    std::vector<Local*> params;
    std::vector<IoAttrs> param_io;  // entry points only
    const Type* result = nullptr;   // void when none
    IoAttrs result_io;
    std::vector<std::unique_ptr<Local>> locals;
    std::vector<StmtPtr> body;
    Stage stage = Stage::None;
    std::vector<const Function*> callees;
};

struct Module {
    std::vector<std::unique_ptr<Global>> globals;
    std::vector<std::unique_ptr<Function>> functions;  // callees before callers
};

}  // namespace engine_rhi::wgsl::ir
