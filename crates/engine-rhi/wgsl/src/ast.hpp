#pragma once

// Syntax tree: what the parser read, before any name or type is resolved.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "diag.hpp"
#include "lexer.hpp"

namespace engine_rhi::wgsl::ast {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;

enum class ExprKind : std::uint8_t {
    IntLit,
    FloatLit,
    BoolLit,
    Ident,   // name, optional template list (also every type is written this way)
    Call,    // name<templ>(args)
    Unary,   // op args[0]
    Binary,  // args[0] op args[1]
    Member,  // args[0].name
    Index,   // args[0][args[1]]
};

struct Expr {
    ExprKind kind = ExprKind::Ident;
    SourceLoc loc;
    std::string_view name;
    bool has_templ = false;
    std::vector<ExprPtr> templ;
    std::vector<ExprPtr> args;
    Tok op = Tok::End;
    std::int64_t int_value = 0;
    double float_value = 0.0;
    char suffix = '\0';
    bool bool_value = false;
};

struct Attribute {
    SourceLoc loc;
    std::string_view name;
    std::vector<ExprPtr> args;
};

enum class DeclKind : std::uint8_t { Var, Let, Const, Override };

struct VarDecl {
    SourceLoc loc;
    DeclKind kind = DeclKind::Var;
    std::string_view name;
    SourceLoc name_loc;
    std::string_view address_space;  // var<...>, empty when absent
    SourceLoc space_loc;
    ExprPtr type;                    // may be null
    ExprPtr init;                    // may be null
    std::vector<Attribute> attrs;
};

enum class StmtKind : std::uint8_t {
    Block,
    Decl,
    Assign,     // a op= b (op is Eq for plain assignment)
    Phony,      // _ = a
    Increment,  // a++
    Decrement,  // a--
    CallStmt,   // a (a call expression)
    If,         // cond a, then body, else else_stmt (Block or If)
    For,        // init, cond a, update, body
    While,      // cond a, body
    Loop,       // body, continuing (Block, may be null), break_if a in continuing
    Break,
    BreakIf,    // only as the last statement of a continuing block
    Continue,
    Return,     // a may be null
    Discard,
    ConstAssert,
};

struct Stmt {
    StmtKind kind = StmtKind::Block;
    SourceLoc loc;
    Tok op = Tok::Eq;
    ExprPtr a;
    ExprPtr b;
    std::vector<StmtPtr> body;
    StmtPtr else_stmt;
    StmtPtr init;
    StmtPtr update;
    StmtPtr continuing;
    std::unique_ptr<VarDecl> decl;
};

struct Member {
    SourceLoc loc;
    std::string_view name;
    ExprPtr type;
    std::vector<Attribute> attrs;
};

struct Struct {
    SourceLoc loc;
    std::string_view name;
    SourceLoc name_loc;
    std::vector<Member> members;
};

struct Param {
    SourceLoc loc;
    std::string_view name;
    ExprPtr type;
    std::vector<Attribute> attrs;
};

struct Function {
    SourceLoc loc;
    std::string_view name;
    SourceLoc name_loc;
    std::vector<Attribute> attrs;
    std::vector<Param> params;
    ExprPtr return_type;  // null for no result
    std::vector<Attribute> return_attrs;
    StmtPtr body;
};

struct Alias {
    SourceLoc loc;
    std::string_view name;
    SourceLoc name_loc;
    ExprPtr type;
};

enum class DeclTag : std::uint8_t { Struct, Function, Var, Alias, ConstAssert };

struct Module {
    std::vector<std::unique_ptr<Struct>> structs;
    std::vector<std::unique_ptr<Function>> functions;
    std::vector<std::unique_ptr<VarDecl>> vars;  // var, const, override at module scope
    std::vector<std::unique_ptr<Alias>> aliases;
    std::vector<ExprPtr> const_asserts;
};

}  // namespace engine_rhi::wgsl::ast
