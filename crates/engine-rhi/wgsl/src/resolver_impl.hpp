/*
 * Declares the Resolver, which turns a parsed ast::Module into an ir::Module and creates its types
 * in the shared TypeTable. Module-level names live in mod_. Each has a 0/1/2 state, so a
 * declaration can be resolved when it is first referenced rather than in source order. LazyGuard
 * and lazy_depth_ count how deeply such on-demand resolutions are nested. Function-local names
 * live in the scopes_ stack, and fn_extra_ keeps per-function data such as fragment-only uses and
 * the callees that check_call_graph inspects.
 */
#pragma once

// Internal declaration of the resolver, shared by its source files.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast.hpp"
#include "const_eval.hpp"
#include "ir.hpp"
#include "types.hpp"

namespace engine_rhi::wgsl {

class Resolver {
public:
    // Holds references only, so the syntax tree, type table and output module must all outlive the
    // Resolver.
    Resolver(const ast::Module& syntax, TypeTable& types, ir::Module& out) : A(syntax), T(types), M(out) {}
    void run();

private:
    enum class SymKind { Struct, Alias, Const, Var, Function, Override };
    // One module-level declaration; type, cval, global or fn hold whatever its resolution
    // produced.
    struct ModSym {
        SymKind kind = SymKind::Const;
        const void* decl = nullptr;
        int state = 0;  // 0 unresolved, 1 in progress, 2 done
        const Type* type = nullptr;
        ir::ConstPtr cval;
        ir::Global* global = nullptr;
        ir::Function* fn = nullptr;
        SourceLoc loc;
    };
    // A local name is bound either to an IR local or, for a constant, to its value.
    struct LocalSym {
        ir::Local* local = nullptr;
        ir::ConstPtr cval;
    };
    // Per-function facts kept beside the IR function: a fragment-only use with its location and
    // description, whether the signature is resolved, and the set of distinct callees.
    struct FnExtra {
        bool has_frag_only = false;
        SourceLoc frag_only_loc;
        std::string frag_only_what;
        const ast::Function* decl = nullptr;
        bool signature_done = false;
        std::unordered_set<const ir::Function*> callee_set;
    };

    // Bounds the on-demand resolution of declarations that refer to later ones.
    struct LazyGuard {
        Resolver* r;
        LazyGuard(Resolver* resolver, SourceLoc loc);
        // The destructor undoes the depth count on every exit from the guarded scope, stack
        // unwinding included.
        ~LazyGuard() { --r->lazy_depth_; }
    };

    // ---- module level ----
    void collect();
    ModSym* find_mod(std::string_view name);
    const Type* resolve_struct(ModSym& s);
    const Type* resolve_alias(ModSym& s);
    void resolve_mod_const(ModSym& s);
    void resolve_global_var(ModSym& s);
    void resolve_signature(ModSym& s);
    void resolve_body(ModSym& s);
    void check_call_graph();
    IoAttrs io_attrs(const std::vector<ast::Attribute>& attrs, bool allow_layout,
                     std::optional<std::uint32_t>* align_out, std::optional<std::uint32_t>* size_out);
    std::uint32_t attr_uint(const ast::Attribute& a);
    void check_entry_io(ir::Function& fn, const ast::Function& decl);
    void check_uniform_layout(const Type* t, SourceLoc loc);

    // ---- types ----
    const Type* resolve_type(const ast::Expr& e);
    struct TypeCtor {
        enum class Form { Full, Vec, Mat, Array } form = Form::Full;
        const Type* full = nullptr;  // Full
        const Type* elem = nullptr;  // Vec/Mat/Array element when given
        std::uint32_t n = 0;         // vector width, matrix columns, array count (0: inferred)
        std::uint32_t rows = 0;
    };
    std::optional<TypeCtor> type_ctor(const ast::Expr& e);  // none when e does not name a type
    const Type* scalar_type_from(const ast::Expr& e, const char* what);
    std::uint32_t const_count(const ast::Expr& e);

    // ---- expressions ----
    ir::ExprPtr expr(const ast::Expr& e);
    ir::ExprPtr ident(const ast::Expr& e);
    ir::ExprPtr unary(const ast::Expr& e);
    // Works on operands that are already resolved rather than on syntax.
    ir::ExprPtr binary(ir::BinOp op, ir::ExprPtr a, ir::ExprPtr b, SourceLoc loc, Tok tok);
    ir::ExprPtr member(const ast::Expr& e);
    ir::ExprPtr index(const ast::Expr& e);
    ir::ExprPtr call(const ast::Expr& e);
    ir::ExprPtr construct(const TypeCtor& c, std::vector<ir::ExprPtr> args, SourceLoc loc, const ast::Expr& e);
    ir::ExprPtr builtin(std::string_view name, std::vector<ir::ExprPtr> args, SourceLoc loc, bool* found);
    ir::ExprPtr texture_builtin(ir::Fn fn, std::string_view name, std::vector<ir::ExprPtr>& args, SourceLoc loc);
    ir::ExprPtr user_call(ModSym& s, std::vector<ir::ExprPtr> args, SourceLoc loc);

    // ---- helpers ----
    ir::ExprPtr mk(ir::ExprKind k, SourceLoc loc, const Type* t);
    ir::ExprPtr mk_const(ir::ConstPtr c, SourceLoc loc);
    bool convertible(const Type* from, const Type* to);
    ir::ExprPtr convert(ir::ExprPtr e, const Type* to);
    ir::ExprPtr concrete(ir::ExprPtr e);
    ir::ExprPtr explicit_convert(ir::ExprPtr e, const Type* to, SourceLoc loc);
    const Type* unify_scalar(const Type* a, const Type* b);
    ir::ConstPtr const_value(const ast::Expr& e, const char* what);
    // Marked noreturn, so callers need no value after it.
    [[noreturn]] void no_matching_call(std::string_view name, const std::vector<ir::ExprPtr>& args, SourceLoc loc);
    void note_frag_only(SourceLoc loc, const std::string& what);

    // ---- statements ----
    void block(const ast::Stmt& s, std::vector<ir::StmtPtr>& out, bool new_scope = true);
    void stmt(const ast::Stmt& s, std::vector<ir::StmtPtr>& out);
    void decl_stmt(const ast::VarDecl& d, std::vector<ir::StmtPtr>& out);
    void assign_stmt(const ast::Stmt& s, std::vector<ir::StmtPtr>& out);
    ir::ExprPtr assign_target(const ast::Expr& e, SourceLoc at);
    ir::ExprPtr condition(const ast::Expr& e);
    void declare_local(std::string_view name, SourceLoc loc, LocalSym sym);

    const ast::Module& A;
    TypeTable& T;
    ir::Module& M;
    // Keys are string views, so the text they point into must stay alive as long as the Resolver.
    std::unordered_map<std::string_view, ModSym> mod_;
    // One map per open scope.
    std::vector<std::unordered_map<std::string_view, LocalSym>> scopes_;
    std::unordered_map<const ir::Function*, FnExtra> fn_extra_;
    ir::Function* cur_fn_ = nullptr;
    int loop_depth_ = 0;
    bool in_continuing_ = false;  // directly in a continuing block, not in a loop nested there
    int continuing_nest_ = 0;     // continuing blocks around the current statement
    int lazy_depth_ = 0;  // declarations being resolved on demand, one inside the other
};

}  // namespace engine_rhi::wgsl
