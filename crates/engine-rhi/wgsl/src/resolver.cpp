/*
 * Checks a parsed WGSL module and lowers it into a typed ir::Module, stopping at the first error
 * reported through fail. run first enters every module-scope name into mod_, then forces structs,
 * aliases, module vars, function signatures, const_asserts and function bodies in that order, and
 * finally orders functions by their call graph. Module-scope declarations are also resolved lazily
 * when first referenced, and a per-symbol state of 0, 1 or 2 (untouched, in progress, done)
 * catches cycles. Expressions are typed bottom-up and folded through cexpr when their operands are
 * constants, and abstract literals become concrete only when something needs it. Function bodies
 * share scopes_, cur_fn_ and the loop and continuing counters.
 */
#include "resolver.hpp"

#include <algorithm>
#include <functional>

#include "resolver_impl.hpp"

namespace engine_rhi::wgsl {

using ir::BinOp;
using ir::ExprKind;
using ir::ExprPtr;
using ir::StmtKind;
using ir::StmtPtr;

namespace {

// Wraps a name in single quotes for diagnostics, so a name like foo shows as 'foo' in the message
// text.
std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }
// Same quoting as q, but applied to the printable name of a type, for messages such as "expected
// 'f32', found 'i32'".
std::string qt(const Type* t) { return "'" + type_name(t) + "'"; }

// Tells ident whether an unknown name looks like a predeclared type, so that using one as a value
// gives "is a type" instead of "unknown identifier". The test is looser than type_ctor: any shape
// match counts, because only the wording of an error depends on it.
bool is_predeclared_type_name(std::string_view n) {
    static const char* const names[] = {"f32", "i32", "u32", "bool", "f16", "vec2", "vec3", "vec4", "array",
                                        "sampler", "sampler_comparison", "texture_2d", "texture_2d_array",
                                        "texture_depth_2d", "texture_depth_2d_array", "ptr", "atomic"};
    for (const char* x : names)
        if (n == x) return true;
    // Any five-character name starting with "vec" matches here, covering shorthand names such as
    // vec3f and vec2u.
    if (n.size() == 5 && n.substr(0, 3) == "vec") return true;  // vec3f etc.
    // Matches matrix names whose fifth character is 'x'. For example, "mat4x3" and "mat2x2f" both
    // pass because n[4] is 'x'.
    if (n.size() >= 6 && n.substr(0, 3) == "mat" && n[4] == 'x') return true;
    // substr clamps to the string's length, so a name shorter than eight characters yields itself
    // and cannot equal "texture_"; short names never match this test.
    if (n.substr(0, 8) == "texture_") return true;
    return false;
}

// Compound-assignment tokens map to the same text as their plain operator. assign_stmt appends "="
// itself, so for "+=" the message is built from "+" followed by "=".
const char* tok_text(Tok t) {
    switch (t) {
        case Tok::Plus: case Tok::PlusEq: return "+";
        case Tok::Minus: case Tok::MinusEq: return "-";
        case Tok::Star: case Tok::StarEq: return "*";
        case Tok::Slash: case Tok::SlashEq: return "/";
        case Tok::Percent: case Tok::PercentEq: return "%";
        case Tok::Amp: case Tok::AmpEq: return "&";
        case Tok::Pipe: case Tok::PipeEq: return "|";
        case Tok::Caret: case Tok::CaretEq: return "^";
        case Tok::Shl: case Tok::ShlEq: return "<<";
        case Tok::Shr: case Tok::ShrEq: return ">>";
        case Tok::AmpAmp: return "&&";
        case Tok::PipePipe: return "||";
        case Tok::EqEq: return "==";
        case Tok::NotEq: return "!=";
        case Tok::Less: return "<";
        case Tok::LessEq: return "<=";
        case Tok::Greater: return ">";
        case Tok::GreaterEq: return ">=";
        default: return "?";
    }
}

// Maps a binary or compound-assignment token to its IR operator. For any other token it returns
// false and leaves op untouched, so callers preset op before the call.
bool binop_from_tok(Tok t, BinOp& op) {
    switch (t) {
        case Tok::Plus: case Tok::PlusEq: op = BinOp::Add; return true;
        case Tok::Minus: case Tok::MinusEq: op = BinOp::Sub; return true;
        case Tok::Star: case Tok::StarEq: op = BinOp::Mul; return true;
        case Tok::Slash: case Tok::SlashEq: op = BinOp::Div; return true;
        case Tok::Percent: case Tok::PercentEq: op = BinOp::Rem; return true;
        case Tok::Amp: case Tok::AmpEq: op = BinOp::And; return true;
        case Tok::Pipe: case Tok::PipeEq: op = BinOp::Or; return true;
        case Tok::Caret: case Tok::CaretEq: op = BinOp::Xor; return true;
        case Tok::Shl: case Tok::ShlEq: op = BinOp::Shl; return true;
        case Tok::Shr: case Tok::ShrEq: op = BinOp::Shr; return true;
        case Tok::AmpAmp: op = BinOp::LogicalAnd; return true;
        case Tok::PipePipe: op = BinOp::LogicalOr; return true;
        case Tok::EqEq: op = BinOp::Eq; return true;
        case Tok::NotEq: op = BinOp::Ne; return true;
        case Tok::Less: op = BinOp::Lt; return true;
        case Tok::LessEq: op = BinOp::Le; return true;
        case Tok::Greater: op = BinOp::Gt; return true;
        case Tok::GreaterEq: op = BinOp::Ge; return true;
        default: return false;
    }
}

// Declared ahead of its definition because has_break and stmt_returns call back into it for nested
// blocks.
bool always_returns(const std::vector<StmtPtr>& b);

// Looks for a break that would leave the enclosing loop. It descends into Blocks and both arms of
// an If, but not into nested Loops, because a break inside an inner loop exits only that inner
// loop.
bool has_break(const std::vector<StmtPtr>& b) {
    for (const auto& s : b) {
        switch (s->kind) {
            case StmtKind::Break: return true;
            case StmtKind::Block: if (has_break(s->body)) return true; break;
            case StmtKind::If:
                if (has_break(s->body) || has_break(s->else_body)) return true;
                break;
            default: break;
        }
    }
    return false;
}

// Decides whether control can never fall past this statement. An If counts only when both arms
// always return. A Loop counts only when it has no condition (value), no break_if, and no break in
// its body or continuing part. Such a loop can only be left by return, so for example loop { }
// without a break satisfies the rule.
bool stmt_returns(const ir::Stmt& s) {
    switch (s.kind) {
        case StmtKind::Return: return true;
        case StmtKind::Block: return always_returns(s.body);
        case StmtKind::If: return always_returns(s.body) && always_returns(s.else_body);
        case StmtKind::Loop: return !s.value && !s.break_if && !has_break(s.body) && !has_break(s.cont);
        default: return false;
    }
}

// A list always returns as soon as any one statement in it always returns, because everything
// after that statement is unreachable. For example, [let, return, assign] yields true.
bool always_returns(const std::vector<StmtPtr>& b) {
    for (const auto& s : b)
        if (stmt_returns(*s)) return true;
    return false;
}

// Lifts has_call from the direct arguments into the parent node. Every node built in this file
// runs this right after its arguments are attached, so the flag reaches the root of any expression
// tree that contains a Call.
void mark_calls(ir::Expr& e) {
    for (auto& a : e.args)
        if (a->has_call) e.has_call = true;
    if (e.kind == ExprKind::Call) e.has_call = true;
}

}  // namespace

// Public entry: builds a Resolver over the syntax tree, type table and output module, then runs
// every pass. The output is valid only if no error was raised.
void resolve(const ast::Module& syntax, TypeTable& types, ir::Module& out) { Resolver(syntax, types, out).run(); }

namespace {
// kMaxLazyDepth limits how deeply lazy declaration resolution may nest. kMaxCallDepth limits the
// longest chain of calls that check_call_graph will follow.
constexpr int kMaxLazyDepth = 64;
constexpr std::size_t kMaxCallDepth = 64;
}  // namespace

// Each lazily resolved declaration enters through this guard. For example, a chain of 65
// constants, each initialised from the next, fails on the 65th nested entry rather than recursing
// without bound.
Resolver::LazyGuard::LazyGuard(Resolver* resolver, SourceLoc loc) : r(resolver) {
    if (++r->lazy_depth_ > kMaxLazyDepth) fail(loc, "declarations refer to each other too deeply");
}

// ---------------------------------------------------------------- module

void Resolver::run() {
    // Every module name must be known before anything is resolved, so that a declaration can refer
    // to one declared later in the source.
    collect();
    // These loops only force resolution: a symbol already resolved lazily through an earlier
    // reference returns at once because its state is 2.
    for (const auto& s : A.structs) resolve_struct(mod_.at(s->name));
    for (const auto& a : A.aliases) resolve_alias(mod_.at(a->name));
    for (const auto& v : A.vars) {
        ModSym& s = mod_.at(v->name);
        if (s.kind == SymKind::Const) resolve_mod_const(s);
        else if (s.kind == SymKind::Var) resolve_global_var(s);
        else fail(v->loc, "'override' declarations are not supported");
    }
    // All signatures are resolved before any body, so a call inside a body can check its arguments
    // against a function declared further down.
    for (const auto& f : A.functions) resolve_signature(mod_.at(f->name));
    for (const auto& c : A.const_asserts) {
        // Module-level const_asserts run after every declaration they could name has a type and
        // value. A bool constant stores 1 or 0 in s[0].i, so zero means the assertion is false.
        ir::ConstPtr v = const_value(*c, "const_assert condition");
        if (v->type != T.bool_t()) fail(c->loc, "const_assert condition must be a bool, found " + qt(v->type));
        if (!v->s[0].i) fail(c->loc, "const assertion failed");
    }
    // check_call_graph runs only after every body has been resolved.
    for (const auto& f : A.functions) resolve_body(mod_.at(f->name));
    check_call_graph();
}

// All kinds of declaration share the single mod_ namespace, so a struct and a function with the
// same name are reported as a redeclaration. try_emplace keeps the first entry and rejects the
// second.
void Resolver::collect() {
    // The map keys come from the syntax tree's string_views, so mod_ is only valid while the
    // source text is alive.
    auto add = [&](std::string_view name, SourceLoc loc, SymKind k, const void* decl) {
        auto [it, inserted] = mod_.try_emplace(name);
        if (!inserted) fail(loc, "redeclaration of " + q(name));
        it->second.kind = k;
        it->second.decl = decl;
        it->second.loc = loc;
    };
    for (const auto& s : A.structs) add(s->name, s->name_loc, SymKind::Struct, s.get());
    for (const auto& a : A.aliases) add(a->name, a->name_loc, SymKind::Alias, a.get());
    for (const auto& v : A.vars)
        add(v->name, v->name_loc,
            v->kind == ast::DeclKind::Const ? SymKind::Const
            : v->kind == ast::DeclKind::Var ? SymKind::Var
                                            : SymKind::Override,
            v.get());
    // An ir::Function is created for each function before any body is resolved, so that mod_ and
    // fn_extra_ can hold pointers to it. Moving the unique_ptr into M.functions does not move the
    // heap object, so those raw pointers stay valid.
    for (const auto& f : A.functions) {
        add(f->name, f->name_loc, SymKind::Function, f.get());
        auto fn = std::make_unique<ir::Function>();
        fn->name = std::string(f->name);
        fn->loc = f->name_loc;
        mod_.at(f->name).fn = fn.get();
        fn_extra_[fn.get()].decl = f.get();
        M.functions.push_back(std::move(fn));
    }
}

Resolver::ModSym* Resolver::find_mod(std::string_view name) {
    auto it = mod_.find(name);
    return it == mod_.end() ? nullptr : &it->second;
}

// Evaluates a single-argument attribute as a constant integer and returns it unsigned. The value
// must lie in 0..0x7fffffff, so @location(3) gives 3 while @location(-1) fails.
std::uint32_t Resolver::attr_uint(const ast::Attribute& a) {
    if (a.args.size() != 1) fail(a.loc, "attribute '@" + std::string(a.name) + "' expects one argument");
    ir::ConstPtr v = const_value(*a.args[0], "attribute argument");
    if (!v->type->is_int_scalar())
        fail(a.args[0]->loc, "attribute '@" + std::string(a.name) + "' needs an integer, found " + qt(v->type));
    if (v->s[0].i < 0 || v->s[0].i > 0x7fffffff)
        fail(a.args[0]->loc, "attribute '@" + std::string(a.name) + "' value is out of range");
    return static_cast<std::uint32_t>(v->s[0].i);
}

// Folds a list of attributes into one IoAttrs. allow_layout is true only for structure members,
// and only then are align_out and size_out written. io.loc keeps the position of the last
// @location or @builtin seen; check_entry_io uses it to place errors.
IoAttrs Resolver::io_attrs(const std::vector<ast::Attribute>& attrs, bool allow_layout,
                           std::optional<std::uint32_t>* align_out, std::optional<std::uint32_t>* size_out) {
    IoAttrs io;
    for (const auto& a : attrs) {
        // Reads argument i as a bare enumerant name, such as position in @builtin(position). A
        // missing argument, a non-identifier, or an identifier carrying template arguments is
        // rejected.
        auto enum_arg = [&](std::size_t i) -> std::string_view {
            if (a.args.size() <= i || a.args[i]->kind != ast::ExprKind::Ident || a.args[i]->has_templ)
                fail(a.loc, "attribute '@" + std::string(a.name) + "' expects a name as argument");
            return a.args[i]->name;
        };
        if (a.name == "location") {
            if (io.location) fail(a.loc, "duplicate attribute '@location'");
            io.location = attr_uint(a);
            io.loc = a.loc;
        } else if (a.name == "builtin") {
            if (a.args.size() != 1) fail(a.loc, "attribute '@builtin' expects one argument");
            std::string_view n = enum_arg(0);
            if (n == "position") io.builtin = Builtin::Position;
            else if (n == "vertex_index") io.builtin = Builtin::VertexIndex;
            else if (n == "instance_index") io.builtin = Builtin::InstanceIndex;
            else if (n == "front_facing") io.builtin = Builtin::FrontFacing;
            else if (n == "frag_depth") io.builtin = Builtin::FragDepth;
            else fail(a.args[0]->loc, "unknown or unsupported built-in value " + q(n));
            io.loc = a.loc;
        } else if (a.name == "interpolate") {
            if (a.args.empty() || a.args.size() > 2) fail(a.loc, "attribute '@interpolate' expects one or two arguments");
            std::string_view t = enum_arg(0);
            io.has_interp = true;
            // The interpolation type is stored before the sampling argument is examined, so the
            // flat check below sees it. For example, @interpolate(flat, center) fails.
            if (t == "flat") io.interp = Interp::Flat;
            else if (t == "linear") io.interp = Interp::Linear;
            else if (t == "perspective") io.interp = Interp::Perspective;
            else fail(a.args[0]->loc, "unknown interpolation type " + q(t));
            if (a.args.size() == 2) {
                std::string_view s = enum_arg(1);
                if (io.interp == Interp::Flat) fail(a.args[1]->loc, "flat interpolation takes no sampling");
                if (s == "center") io.sampling = Sampling::Center;
                else if (s == "centroid") io.sampling = Sampling::Centroid;
                else if (s == "sample") io.sampling = Sampling::Sample;
                else fail(a.args[1]->loc, "unknown interpolation sampling " + q(s));
            }
        } else if (a.name == "invariant") {
            // Only recorded here; check_entry_io later requires that it be paired with
            // @builtin(position).
            io.invariant = true;
        } else if (allow_layout && a.name == "align") {
            std::uint32_t v = attr_uint(a);
            // A power of two has exactly one bit set, so v & (v - 1) clears it to zero. For
            // example, 16 & 15 is 0 and passes, while 24 & 23 is 16 and fails.
            if (v == 0 || (v & (v - 1)) != 0) fail(a.loc, "'@align' value must be a positive power of two");
            *align_out = v;
        } else if (allow_layout && a.name == "size") {
            std::uint32_t v = attr_uint(a);
            if (v == 0) fail(a.loc, "'@size' value must be positive");
            *size_out = v;
        } else {
            fail(a.loc, "attribute '@" + std::string(a.name) + "' is not allowed here");
        }
    }
    return io;
}

// Resolves a struct once and caches the result in s.type. Reaching state 1 again means that
// resolving a member's type led back to this same struct, whether directly or through an array or
// another struct, so the struct would contain itself.
const Type* Resolver::resolve_struct(ModSym& s) {
    if (s.state == 2) return s.type;
    const auto* d = static_cast<const ast::Struct*>(s.decl);
    if (s.state == 1) fail(d->name_loc, "structure " + q(d->name) + " contains itself");
    LazyGuard guard(this, d->name_loc);
    s.state = 1;
    auto info = std::make_unique<StructInfo>();
    info->name = std::string(d->name);
    info->loc = d->name_loc;
    std::vector<std::optional<std::uint32_t>> aligns, sizes;
    for (const auto& m : d->members) {
        // Member names are compared against every earlier member, a quadratic scan in the member
        // count.
        for (const auto& prev : info->members)
            if (prev.name == m.name) fail(m.loc, "redeclaration of member " + q(m.name));
        StructMember sm;
        sm.name = std::string(m.name);
        sm.loc = m.loc;
        sm.type = resolve_type(*m.type);
        // Abstract and non-constructible types, such as textures and samplers, are rejected as
        // struct members.
        if (!sm.type->is_constructible() || sm.type->is_abstract())
            fail(m.type->loc, "structure member " + q(m.name) + " cannot have type " + qt(sm.type));
        std::optional<std::uint32_t> al, sz;
        sm.io = io_attrs(m.attrs, true, &al, &sz);
        // Layout attributes may only enlarge a member. For example, a type with alignment 16
        // rejects @align(8), and a type of size 16 rejects @size(8).
        if (al && *al < sm.type->align)
            fail(m.loc, "'@align' of member " + q(m.name) + " is smaller than the alignment of its type");
        if (sz && *sz < sm.type->size)
            fail(m.loc, "'@size' of member " + q(m.name) + " is smaller than the size of its type");
        aligns.push_back(al);
        sizes.push_back(sz);
        info->members.push_back(std::move(sm));
    }
    // The per-member @align/@size overrides go to the type table together with the members. The
    // offsets that check_uniform_layout later reads come from this struct type.
    s.type = T.make_struct(std::move(info), std::move(aligns), std::move(sizes));
    s.state = 2;
    return s.type;
}

// Works like resolve_struct: an alias that reaches itself while resolving its target type is
// reported as self-referential.
const Type* Resolver::resolve_alias(ModSym& s) {
    if (s.state == 2) return s.type;
    const auto* d = static_cast<const ast::Alias*>(s.decl);
    if (s.state == 1) fail(d->name_loc, "alias " + q(d->name) + " refers to itself");
    LazyGuard guard(this, d->name_loc);
    s.state = 1;
    s.type = resolve_type(*d->type);
    s.state = 2;
    return s.type;
}

// A module constant may be resolved lazily from inside a function body, through ident. Its
// initializer must not see that function's locals, and with cur_fn_ null a reference to a module
// 'var' is rejected, so both are saved, cleared and then restored.
void Resolver::resolve_mod_const(ModSym& s) {
    if (s.state == 2) return;
    const auto* d = static_cast<const ast::VarDecl*>(s.decl);
    if (s.state == 1) fail(d->name_loc, "constant " + q(d->name) + " depends on itself");
    LazyGuard guard(this, d->name_loc);
    s.state = 1;
    auto saved_scopes = std::move(scopes_);
    scopes_.clear();
    ir::Function* saved_fn = cur_fn_;
    cur_fn_ = nullptr;
    ExprPtr v = expr(*d->init);
    // A declared type converts the initializer implicitly. For example, const x: f32 = 1; turns
    // the abstract int 1 into an f32 constant.
    if (d->type) v = convert(std::move(v), resolve_type(*d->type));
    if (!v->cval) fail(d->init->loc, "'const' initializer must be a constant expression");
    if (!v->type->is_constructible()) fail(d->init->loc, "'const' cannot hold a value of type " + qt(v->type));
    s.cval = v->cval;
    scopes_ = std::move(saved_scopes);
    cur_fn_ = saved_fn;
    s.state = 2;
}

// Builds the ir::Global for a module-scope 'var', choosing its address space from the declaration.
// Textures and samplers take no address space; uniform, private and handle variables are accepted
// here, and other spaces are rejected.
void Resolver::resolve_global_var(ModSym& s) {
    if (s.state == 2) return;
    s.state = 2;
    const auto* d = static_cast<const ast::VarDecl*>(s.decl);
    LazyGuard guard(this, d->name_loc);
    auto g = std::make_unique<ir::Global>();
    g->name = std::string(d->name);
    g->loc = d->name_loc;
    // A declared type is resolved before the initializer, so a private initializer is converted to
    // it. Without a declared type, the initializer's concrete type is used instead.
    const Type* type = d->type ? resolve_type(*d->type) : nullptr;
    std::optional<std::uint32_t> group, binding;
    for (const auto& a : d->attrs) {
        if (a.name == "group") group = attr_uint(a);
        else if (a.name == "binding") binding = attr_uint(a);
        else fail(a.loc, "attribute '@" + std::string(a.name) + "' is not allowed here");
    }
    std::string_view sp = d->address_space;
    if (sp.empty()) {
        if (!type || !type->is_handle())
            fail(d->loc, "module-scope 'var' of " + q(d->name) + " needs an address space, such as var<private>");
        g->space = ir::Space::Handle;
        if (d->init) fail(d->init->loc, "a texture or sampler variable cannot have an initializer");
    } else if (sp == "uniform") {
        g->space = ir::Space::Uniform;
        if (!type) fail(d->loc, "a uniform variable needs a type");
        if (d->init) fail(d->init->loc, "a uniform variable cannot have an initializer");
        if (!type->is_host_shareable() || !type->is_constructible())
            fail(d->type->loc, "type " + qt(type) + " cannot be used in the uniform address space");
        check_uniform_layout(type, d->type->loc);
    } else if (sp == "private") {
        g->space = ir::Space::Private;
        if (d->init) {
            ExprPtr v = expr(*d->init);
            // Without a declared type the value is concretized, so var<private> x = 1; takes the
            // concrete type that T.concretize gives abstract int.
            v = type ? convert(std::move(v), type) : concrete(std::move(v));
            if (!v->cval) fail(d->init->loc, "a module-scope initializer must be a constant expression");
            type = v->type;
            g->init = v->cval;
        }
        if (!type->is_constructible()) fail(d->type->loc, "type " + qt(type) + " cannot be stored in a private variable");
    } else if (sp == "storage" || sp == "workgroup" || sp == "push_constant") {
        fail(d->space_loc, "the " + q(sp) + " address space is not supported");
    } else if (sp == "function") {
        fail(d->space_loc, "the 'function' address space is only allowed inside functions");
    } else {
        fail(d->space_loc, "unknown address space " + q(sp));
    }
    // Textures and samplers must use the empty address space; writing var<private> or another
    // space for them fails here.
    if (type->is_handle() && g->space != ir::Space::Handle)
        fail(d->space_loc, "textures and samplers cannot be declared with an address space");
    // Resource variables need both @group and @binding, while private variables must carry
    // neither.
    if (g->space == ir::Space::Handle || g->space == ir::Space::Uniform) {
        if (!group || !binding) fail(d->loc, "resource variable " + q(d->name) + " needs @group and @binding");
        g->group = *group;
        g->binding = *binding;
    } else if (group || binding) {
        fail(d->loc, "@group and @binding are only allowed on resource variables");
    }
    g->type = type;
    s.global = g.get();
    M.globals.push_back(std::move(g));
}

// Enforces uniform-buffer layout rules, checked recursively through arrays and struct members.
// Element strides must be multiples of 16. Struct or array members must start at an offset that is
// a multiple of the larger of 16 and their alignment. The member after a struct must begin at
// least that struct's size, rounded up to 16, later.
void Resolver::check_uniform_layout(const Type* t, SourceLoc loc) {
    if (t->kind == Kind::Array) {
        // The stride is the element size rounded up to its alignment. For example, an element of
        // size 12 and alignment 4 has stride 12, and 12 % 16 is not 0, so it fails.
        std::uint32_t stride = round_up(t->elem->align, t->elem->size);
        if (stride % 16 != 0)
            fail(loc, "uniform arrays need an element stride that is a multiple of 16 bytes, " + qt(t) + " has " +
                          std::to_string(stride));
        check_uniform_layout(t->elem, loc);
    } else if (t->kind == Kind::Struct) {
        const auto& ms = t->st->members;
        for (std::size_t i = 0; i < ms.size(); ++i) {
            const Type* mt = ms[i].type;
            if (mt->kind == Kind::Struct || mt->kind == Kind::Array) {
                std::uint32_t need = round_up(16, mt->align);
                if (ms[i].offset % need != 0)
                    fail(ms[i].loc, "uniform member " + q(ms[i].name) + " must be at an offset that is a multiple of " +
                                        std::to_string(need) + ", it is at " + std::to_string(ms[i].offset));
            }
            // Padding rule after a nested struct: if a struct member at offset 0 has size 20, the
            // next member must start at 32 or later.
            if (mt->kind == Kind::Struct && i + 1 < ms.size() &&
                ms[i + 1].offset - ms[i].offset < round_up(16, mt->size))
                fail(ms[i + 1].loc, "uniform member " + q(ms[i + 1].name) + " must start at least " +
                                        std::to_string(round_up(16, mt->size)) + " bytes after structure member " +
                                        q(ms[i].name));
            check_uniform_layout(mt, ms[i].loc);
        }
    }
}

// Resolves a function's stage, parameters and result type once, guarded by signature_done. The
// flag is set before any work, so a reentrant request returns immediately. Parameters become
// ir::Local objects owned by fn.locals, and param_io is filled in step with params so the same
// index addresses both.
void Resolver::resolve_signature(ModSym& s) {
    FnExtra& x = fn_extra_[s.fn];
    if (x.signature_done) return;
    x.signature_done = true;
    const ast::Function& d = *x.decl;
    LazyGuard guard(this, d.name_loc);
    ir::Function& fn = *s.fn;
    for (const auto& a : d.attrs) {
        if (a.name == "vertex" || a.name == "fragment") {
            if (fn.stage != ir::Stage::None) fail(a.loc, "a function can have only one shader stage attribute");
            fn.stage = a.name == "vertex" ? ir::Stage::Vertex : ir::Stage::Fragment;
        } else if (a.name == "compute") {
            fail(a.loc, "compute shaders are not supported");
        } else if (a.name == "must_use") {
        } else {
            fail(a.loc, "attribute '@" + std::string(a.name) + "' is not allowed on functions");
        }
    }
    bool entry = fn.stage != ir::Stage::None;
    for (const auto& p : d.params) {
        for (const auto* prev : fn.params)
            if (prev->name == p.name) fail(p.loc, "redeclaration of parameter " + q(p.name));
        auto l = std::make_unique<ir::Local>();
        l->name = std::string(p.name);
        l->loc = p.loc;
        l->is_param = true;
        l->type = resolve_type(*p.type);
        // Textures and samplers may be passed to helper functions, not to entry points.
        bool handle_ok = l->type->is_handle() && !entry;
        if (!l->type->is_constructible() && !handle_ok)
            fail(p.type->loc, "parameter " + q(p.name) + " cannot have type " + qt(l->type));
        IoAttrs io = io_attrs(p.attrs, false, nullptr, nullptr);
        // In a helper function, any interface attribute on a parameter fails, and the error points
        // at that parameter's first attribute.
        if (!entry && (io.location || io.builtin != Builtin::None || io.has_interp || io.invariant))
            fail(p.attrs[0].loc, "shader interface attributes are only allowed on entry points");
        fn.param_io.push_back(io);
        fn.params.push_back(l.get());
        fn.locals.push_back(std::move(l));
    }
    // A function with no declared return type gets void. Returning values of non-constructible
    // types, such as textures, is rejected.
    fn.result = d.return_type ? resolve_type(*d.return_type) : T.void_t();
    if (d.return_type && !fn.result->is_constructible())
        fail(d.return_type->loc, "function " + q(d.name) + " cannot return a value of type " + qt(fn.result));
    fn.result_io = io_attrs(d.return_attrs, false, nullptr, nullptr);
    if (!entry && !d.return_attrs.empty())
        fail(d.return_attrs[0].loc, "shader interface attributes are only allowed on entry points");
    if (entry) check_entry_io(fn, d);
}

// Validates the inputs and outputs of a vertex or fragment entry point. Parameters are inputs and
// the result is the output. A struct is flattened one level into its members, each checked on its
// own. Locations and built-ins are tracked for duplicates separately for inputs and outputs, so
// @location(0) may appear once on each side.
void Resolver::check_entry_io(ir::Function& fn, const ast::Function& d) {
    bool vertex = fn.stage == ir::Stage::Vertex;
    std::vector<std::uint32_t> in_locs, out_locs;
    std::vector<Builtin> in_builtins, out_builtins;
    // Checks one non-struct interface value. Exactly one of @location or @builtin is required, and
    // a struct at this level means the structs were nested.
    auto check_one = [&](const IoAttrs& io, const Type* t, SourceLoc loc, bool input, const std::string& what) {
        if (t->kind == Kind::Struct) fail(loc, "nested structures are not allowed in the shader interface");
        if (io.location && io.builtin != Builtin::None)
            fail(loc, what + " cannot have both @location and @builtin");
        if (!io.location && io.builtin == Builtin::None)
            fail(loc, what + " needs a @location or @builtin attribute");
        if (io.builtin != Builtin::None) {
            const char* bad = nullptr;
            const Type* want = nullptr;
            // Built-in rules. position is vec4<f32> and may not be a vertex input. vertex_index
            // and instance_index are u32 vertex inputs only. front_facing is a bool fragment input
            // only. frag_depth is an f32 fragment output only.
            switch (io.builtin) {
                case Builtin::Position:
                    want = T.vec(T.f32(), 4);
                    if (vertex && input) bad = "position";
                    break;
                case Builtin::VertexIndex:
                case Builtin::InstanceIndex:
                    want = T.u32();
                    if (!vertex || !input) bad = io.builtin == Builtin::VertexIndex ? "vertex_index" : "instance_index";
                    break;
                case Builtin::FrontFacing:
                    want = T.bool_t();
                    if (vertex || !input) bad = "front_facing";
                    break;
                case Builtin::FragDepth:
                    want = T.f32();
                    if (vertex || input) bad = "frag_depth";
                    break;
                case Builtin::None: break;
            }
            if (bad)
                fail(io.loc, std::string("built-in '") + bad + "' cannot be used as " +
                                 (input ? "an input" : "an output") + " of a " + (vertex ? "vertex" : "fragment") +
                                 " shader");
            if (t != want) fail(loc, "built-in value of " + what + " must have type " + qt(want) + ", found " + qt(t));
            auto& list = input ? in_builtins : out_builtins;
            if (std::find(list.begin(), list.end(), io.builtin) != list.end())
                fail(io.loc, "built-in value is used twice in the shader interface");
            list.push_back(io.builtin);
            if (io.has_interp) fail(io.loc, "'@interpolate' is only allowed with '@location'");
        } else {
            // Location values must be numeric scalars or vectors. Matrices, bools and types with
            // no scalar component are rejected.
            const Type* s = t->scalar();
            if (!s || t->kind == Kind::Matrix || s->kind == Kind::Bool)
                fail(loc, what + " with @location must be a numeric scalar or vector, found " + qt(t));
            bool integer = s->kind == Kind::I32 || s->kind == Kind::U32;
            // Values that cross between stages are vertex outputs and fragment inputs. Integer
            // values there must use flat interpolation; for example, a fragment input @location(1)
            // u32 without @interpolate(flat) fails, while the same vertex input passes.
            bool crosses = (vertex && !input) || (!vertex && input);
            if (integer && crosses && !(io.has_interp && io.interp == Interp::Flat))
                fail(loc, "integer " + what + " must be declared with @interpolate(flat)");
            auto& list = input ? in_locs : out_locs;
            if (std::find(list.begin(), list.end(), *io.location) != list.end())
                fail(io.loc, "@location(" + std::to_string(*io.location) + ") is used twice in the shader " +
                                 (input ? "inputs" : "outputs"));
            list.push_back(*io.location);
        }
        // @invariant is accepted only together with @builtin(position).
        if (io.invariant && io.builtin != Builtin::Position) fail(io.loc, "'@invariant' needs @builtin(position)");
    };
    auto check = [&](const IoAttrs& io, const Type* t, SourceLoc loc, bool input, const std::string& what) {
        if (t->kind == Kind::Struct) {
            if (io.location || io.builtin != Builtin::None || io.has_interp)
                fail(loc, "a structure in the shader interface cannot carry interface attributes itself");
            for (const auto& m : t->st->members) check_one(m.io, m.type, m.loc, input, "member " + q(m.name));
        } else {
            check_one(io, t, loc, input, what);
        }
    };
    for (std::size_t i = 0; i < fn.params.size(); ++i)
        check(fn.param_io[i], fn.params[i]->type, fn.params[i]->loc, true, "parameter " + q(fn.params[i]->name));
    if (fn.result != T.void_t()) check(fn.result_io, fn.result, d.return_type->loc, false, "the result");
    // out_builtins was filled while checking the result, so a vertex entry point whose result has
    // no position built-in is rejected here.
    if (vertex && std::find(out_builtins.begin(), out_builtins.end(), Builtin::Position) == out_builtins.end())
        fail(d.name_loc, "vertex entry point " + q(d.name) + " must return a @builtin(position) value");
}

// Resets all per-function state, then resolves the body. Parameters sit in the outermost scope,
// and block opens another scope above it, so declare_local, which checks only the innermost scope,
// lets a top-level local reuse a parameter's name.
void Resolver::resolve_body(ModSym& s) {
    ir::Function& fn = *s.fn;
    const ast::Function& d = *fn_extra_[&fn].decl;
    cur_fn_ = &fn;
    scopes_.clear();
    scopes_.emplace_back();
    for (auto* p : fn.params) scopes_.back()[p->name] = LocalSym{p, nullptr};
    loop_depth_ = 0;
    in_continuing_ = false;
    continuing_nest_ = 0;
    block(*d.body, fn.body, true);
    // Functions with a result must not be able to fall off the end of their body, as judged by
    // always_returns.
    if (fn.result != T.void_t() && !always_returns(fn.body))
        fail(d.name_loc, "missing return at the end of function " + q(d.name));
    scopes_.clear();
    cur_fn_ = nullptr;
}

// Depth-first search over callees. state 0 means unvisited, 1 means on the current path and 2
// means finished. Reaching a function in state 1 is a cycle, and the message lists the path from
// its first occurrence. Finished functions are appended in post-order, so if main calls a and a
// calls b, the result is b, a, main.
void Resolver::check_call_graph() {
    // Recursion is an error; the output lists callees before callers.
    std::unordered_map<const ir::Function*, int> state;
    std::vector<std::unique_ptr<ir::Function>> ordered;
    // owner maps each function to its slot in M.functions, so its unique_ptr can be moved into
    // ordered when the function finishes. The slot is left empty, but the function object itself
    // does not move.
    std::unordered_map<const ir::Function*, std::unique_ptr<ir::Function>*> owner;
    for (auto& f : M.functions) owner[f.get()] = &f;
    std::vector<const ir::Function*> path;
    std::function<void(const ir::Function*)> visit = [&](const ir::Function* f) {
        int& st = state[f];
        if (st == 2) return;
        if (st == 1) {
            std::string chain;
            auto at = std::find(path.begin(), path.end(), f);
            for (auto it = at; it != path.end(); ++it) chain += (*it)->name + " -> ";
            fail(f->loc, "recursion is not allowed: " + chain + f->name);
        }
        if (path.size() >= kMaxCallDepth) fail(f->loc, "function calls nest too deeply");
        st = 1;
        path.push_back(f);
        for (const ir::Function* c : f->callees) visit(c);
        path.pop_back();
        state[f] = 2;
        ordered.push_back(std::move(*owner[f]));
    };
    // The roots are copied first because visiting empties slots of M.functions; iterating that
    // vector directly would later read null pointers.
    std::vector<const ir::Function*> roots;
    for (auto& f : M.functions) roots.push_back(f.get());
    for (const ir::Function* f : roots) visit(f);
    M.functions = std::move(ordered);

    // Fragment-only operations must not be reachable from a vertex entry point.
    for (const auto& f : M.functions) {
        if (f->stage != ir::Stage::Vertex) continue;
        std::vector<const ir::Function*> stack{f.get()};
        std::unordered_map<const ir::Function*, bool> seen;
        while (!stack.empty()) {
            const ir::Function* g = stack.back();
            stack.pop_back();
            if (seen[g]) continue;
            seen[g] = true;
            const FnExtra& x = fn_extra_[g];
            if (x.has_frag_only)
                fail(x.frag_only_loc, q(x.frag_only_what) + " can only be used in a fragment shader (reached from vertex entry point " +
                                          q(f->name) + ")");
            for (const ir::Function* c : g->callees) stack.push_back(c);
        }
    }
}

// Records the first fragment-only operation in the current function; later ones are ignored
// because one location is enough for the error. Outside any function (cur_fn_ null) nothing is
// recorded.
void Resolver::note_frag_only(SourceLoc loc, const std::string& what) {
    if (!cur_fn_) return;
    FnExtra& x = fn_extra_[cur_fn_];
    if (x.has_frag_only) return;
    x.has_frag_only = true;
    x.frag_only_loc = loc;
    x.frag_only_what = what;
}

// ---------------------------------------------------------------- types

const Type* Resolver::scalar_type_from(const ast::Expr& e, const char* what) {
    // Resolves a type expression and accepts only a non-bool scalar. what names the construct in
    // the error message.
    const Type* t = resolve_type(e);
    if (!t->is_scalar() || t->kind == Kind::Bool) fail(e.loc, std::string(what) + " must be f32, i32 or u32, found " + qt(t));
    return t;
}

// Array counts must be constant integers in 1..65536. For example, array<f32, 0> and a count of
// 70000 both fail.
std::uint32_t Resolver::const_count(const ast::Expr& e) {
    ir::ConstPtr v = const_value(e, "array element count");
    if (!v->type->is_int_scalar()) fail(e.loc, "array element count must be an integer, found " + qt(v->type));
    if (v->s[0].i <= 0) fail(e.loc, "array element count must be greater than zero");
    if (v->s[0].i > 65536) fail(e.loc, "array element count is too large");
    return static_cast<std::uint32_t>(v->s[0].i);
}

// Interprets a name as a type or a type constructor, returning nullopt when the name is not a
// type. Full carries a finished type. The Vec, Mat and Array forms hold the shape, and elem stays
// null when no template argument was written, as in a bare vec3. resolve_type rejects that partial
// form, but a value constructor may still receive it.
std::optional<Resolver::TypeCtor> Resolver::type_ctor(const ast::Expr& e) {
    std::string_view n = e.name;
    TypeCtor c;
    auto no_templ = [&]() {
        if (e.has_templ) fail(e.loc, "type " + q(n) + " takes no template arguments");
    };
    // A user declaration shadows the predeclared names.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
        if (it->count(n)) return std::nullopt;
    if (ModSym* s = find_mod(n)) {
        if (s->kind == SymKind::Struct) {
            no_templ();
            c.full = resolve_struct(*s);
            return c;
        }
        if (s->kind == SymKind::Alias) {
            no_templ();
            c.full = resolve_alias(*s);
            return c;
        }
        return std::nullopt;
    }
    if (n == "f32" || n == "i32" || n == "u32" || n == "bool") {
        no_templ();
        c.full = n == "f32" ? T.f32() : n == "i32" ? T.i32() : n == "u32" ? T.u32() : T.bool_t();
        return c;
    }
    if (n == "f16") fail(e.loc, "f16 is not supported");
    // vecN with N in 2..4. Four characters mean the generic form, with an optional <T>. Five
    // characters mean a shorthand whose last letter picks the component type, so vec3u gives n = 3
    // and elem u32.
    if (n.size() >= 4 && n.substr(0, 3) == "vec" && n[3] >= '2' && n[3] <= '4') {
        c.form = TypeCtor::Form::Vec;
        c.n = static_cast<std::uint32_t>(n[3] - '0');
        if (n.size() == 4) {
            if (e.has_templ) {
                if (e.templ.size() != 1) fail(e.loc, "type " + q(n) + " takes one template argument");
                const Type* s = resolve_type(*e.templ[0]);
                if (!s->is_scalar() || s->is_abstract())
                    fail(e.templ[0]->loc, "vector components must be scalars, found " + qt(s));
                c.elem = s;
            }
            return c;
        }
        if (n.size() == 5) {
            no_templ();
            switch (n[4]) {
                case 'f': c.elem = T.f32(); return c;
                case 'i': c.elem = T.i32(); return c;
                case 'u': c.elem = T.u32(); return c;
                // This case has no break: fail does not come back, so control never reaches the
                // default.
                case 'h': fail(e.loc, "f16 is not supported");
                default: break;
            }
        }
        return std::nullopt;
    }
    // matCxR names columns first and rows second, and an optional seventh character gives the
    // shorthand. For example, mat4x3f gives n = 4 columns, rows = 3 and elem f32.
    if (n.size() >= 6 && n.substr(0, 3) == "mat" && n[3] >= '2' && n[3] <= '4' && n[4] == 'x' && n[5] >= '2' &&
        n[5] <= '4' && n.size() <= 7) {
        c.form = TypeCtor::Form::Mat;
        c.n = static_cast<std::uint32_t>(n[3] - '0');
        c.rows = static_cast<std::uint32_t>(n[5] - '0');
        if (n.size() == 6) {
            if (e.has_templ) {
                if (e.templ.size() != 1) fail(e.loc, "type " + q(n) + " takes one template argument");
                const Type* s = resolve_type(*e.templ[0]);
                if (s != T.f32()) fail(e.templ[0]->loc, "matrix components must be f32, found " + qt(s));
                c.elem = s;
            }
            return c;
        }
        no_templ();
        if (n[6] == 'f') {
            c.elem = T.f32();
            return c;
        }
        if (n[6] == 'h') fail(e.loc, "f16 is not supported");
        return std::nullopt;
    }
    // A bare array leaves elem null. With one template argument the array would be runtime-sized,
    // which is rejected; two arguments give the element type and a constant count.
    if (n == "array") {
        c.form = TypeCtor::Form::Array;
        if (e.has_templ) {
            if (e.templ.size() == 1) fail(e.loc, "runtime-sized arrays are not supported");
            if (e.templ.size() != 2) fail(e.loc, "type 'array' takes two template arguments");
            c.elem = resolve_type(*e.templ[0]);
            if (!c.elem->is_constructible() || c.elem->is_abstract())
                fail(e.templ[0]->loc, "array elements cannot have type " + qt(c.elem));
            c.n = const_count(*e.templ[1]);
        }
        return c;
    }
    // Sampled textures must be written with <f32>; depth textures take no template argument and
    // are recorded with f32.
    auto texture = [&](TexShape shape, bool sampled) {
        if (sampled) {
            if (!e.has_templ || e.templ.size() != 1) fail(e.loc, "type " + q(n) + " takes one template argument");
            const Type* s = resolve_type(*e.templ[0]);
            if (s != T.f32()) fail(e.templ[0]->loc, "only f32 textures are supported, found " + qt(s));
            c.full = T.texture(shape, s);
        } else {
            no_templ();
            c.full = T.texture(shape, T.f32());
        }
        return c;
    };
    if (n == "texture_2d") return texture(TexShape::Tex2D, true);
    if (n == "texture_2d_array") return texture(TexShape::Tex2DArray, true);
    if (n == "texture_depth_2d") return texture(TexShape::Depth2D, false);
    if (n == "texture_depth_2d_array") return texture(TexShape::Depth2DArray, false);
    if (n == "sampler" || n == "sampler_comparison") {
        no_templ();
        c.full = T.sampler(n == "sampler_comparison");
        return c;
    }
    if (n.substr(0, 8) == "texture_") fail(e.loc, "texture type " + q(n) + " is not supported");
    if (n == "ptr") fail(e.loc, "pointers are not supported");
    if (n == "atomic") fail(e.loc, "atomic types are not supported");
    return std::nullopt;
}

// Resolves a type expression to a complete type. When type_ctor declines the name, the checks here
// decide between "is not a type", for a local or a non-type module symbol, and "unknown type". A
// partial Vec, Mat or Array form without a component type is rejected.
const Type* Resolver::resolve_type(const ast::Expr& e) {
    if (e.kind != ast::ExprKind::Ident) fail(e.loc, "expected a type");
    std::optional<TypeCtor> c = type_ctor(e);
    if (!c) {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
            if (it->count(e.name)) fail(e.loc, q(e.name) + " is not a type");
        if (ModSym* s = find_mod(e.name)) {
            (void)s;
            fail(e.loc, q(e.name) + " is not a type");
        }
        fail(e.loc, "unknown type " + q(e.name));
    }
    switch (c->form) {
        case TypeCtor::Form::Full: return c->full;
        case TypeCtor::Form::Vec:
            if (!c->elem) fail(e.loc, "type " + q(e.name) + " needs a component type, as in vec3<f32>");
            return T.vec(c->elem, c->n);
        case TypeCtor::Form::Mat:
            if (!c->elem) fail(e.loc, "type " + q(e.name) + " needs a component type, as in mat4x4<f32>");
            return T.mat(c->n, c->rows, c->elem);
        case TypeCtor::Form::Array:
            if (!c->elem) fail(e.loc, "type 'array' needs an element type and a count");
            return T.array(c->elem, c->n, e.loc);
    }
    return c->full;
}

// ---------------------------------------------------------------- helpers

ExprPtr Resolver::mk(ExprKind k, SourceLoc loc, const Type* t) {
    auto e = std::make_unique<ir::Expr>();
    e->kind = k;
    e->loc = loc;
    e->type = t;
    return e;
}

ExprPtr Resolver::mk_const(ir::ConstPtr c, SourceLoc loc) {
    auto e = mk(ExprKind::Const, loc, c->type);
    e->cval = std::move(c);
    return e;
}

// The expression is fully resolved first and then must have folded to a constant; what names the
// context in the error.
ir::ConstPtr Resolver::const_value(const ast::Expr& e, const char* what) {
    ExprPtr v = expr(e);
    if (!v->cval) fail(e.loc, std::string(what) + " must be a constant expression");
    return v->cval;
}

// Implicit conversions exist only from abstract types. AbstractInt converts to i32, u32, f32 or
// AbstractFloat, and AbstractFloat converts to f32. Composites convert when kind and shape match
// and their elements convert, so vec3 of abstract int becomes vec3<f32>, but vec2 never becomes
// vec3.
bool Resolver::convertible(const Type* from, const Type* to) {
    if (from == to) return true;
    if (from->is_scalar() && to->is_scalar()) {
        if (from->kind == Kind::AbstractInt)
            return to->kind == Kind::I32 || to->kind == Kind::U32 || to->kind == Kind::F32 ||
                   to->kind == Kind::AbstractFloat;
        if (from->kind == Kind::AbstractFloat) return to->kind == Kind::F32;
        return false;
    }
    if (from->kind != to->kind) return false;
    switch (from->kind) {
        case Kind::Vector: return from->n == to->n && convertible(from->elem, to->elem);
        case Kind::Matrix: return from->n == to->n && from->rows == to->rows && convertible(from->elem, to->elem);
        case Kind::Array: return from->n == to->n && convertible(from->elem, to->elem);
        default: return false;
    }
}

// Only abstract values pass convertible without being identical, and those always carry cval, so
// the conversion folds at compile time. For example, the literal 2 converted to f32 becomes the
// constant 2.0.
ExprPtr Resolver::convert(ExprPtr e, const Type* to) {
    if (e->type == to) return e;
    if (!convertible(e->type, to)) fail(e->loc, "type mismatch: expected " + qt(to) + ", found " + qt(e->type));
    // Only abstract values convert implicitly, and those are always constants.
    ir::ConstPtr c = cexpr::convert(*e->cval, to, e->loc);
    return mk_const(std::move(c), e->loc);
}

// Leaves concrete values untouched and turns abstract ones into the type T.concretize picks.
ExprPtr Resolver::concrete(ExprPtr e) {
    if (!e->type->is_abstract()) return e;
    const Type* to = T.concretize(e->type);
    return convert(std::move(e), to);
}

// Used for value constructors such as f32(x). The implicit path is tried first. Otherwise the
// value is concretized and, if it is constant, folded by cexpr::convert. When folding yields null,
// or the value is not constant, a run-time Convert node is built.
ExprPtr Resolver::explicit_convert(ExprPtr e, const Type* to, SourceLoc loc) {
    if (e->type == to) return e;
    if (convertible(e->type, to)) return convert(std::move(e), to);
    e = concrete(std::move(e));
    if (e->type == to) return e;
    if (e->cval) {
        if (ir::ConstPtr c = cexpr::convert(*e->cval, to, loc)) return mk_const(std::move(c), loc);
    }
    auto r = mk(ExprKind::Convert, loc, to);
    r->args.push_back(std::move(e));
    mark_calls(*r);
    return r;
}

// Picks the common scalar type of two operands: whichever type the other converts to. For example,
// abstract int and f32 give f32, while i32 and u32 give null.
const Type* Resolver::unify_scalar(const Type* a, const Type* b) {
    if (a == b) return a;
    if (convertible(a, b)) return b;
    if (convertible(b, a)) return a;
    return nullptr;
}

// Only the innermost scope is checked, so a name from an outer scope may be shadowed, but two
// declarations in one block clash.
void Resolver::declare_local(std::string_view name, SourceLoc loc, LocalSym sym) {
    auto& scope = scopes_.back();
    if (scope.count(name)) fail(loc, "redeclaration of " + q(name));
    scope[name] = std::move(sym);
}

// ---------------------------------------------------------------- expressions

ExprPtr Resolver::expr(const ast::Expr& e) {
    switch (e.kind) {
        case ast::ExprKind::IntLit: {
            // A suffix fixes the type; an unsuffixed literal stays abstract until context converts
            // it.
            const Type* t = e.suffix == 'i' ? T.i32() : e.suffix == 'u' ? T.u32() : T.abstract_int();
            return mk_const(cexpr::scalar(t, 0, e.int_value), e.loc);
        }
        case ast::ExprKind::FloatLit: {
            const Type* t = e.suffix == 'f' ? T.f32() : T.abstract_float();
            // An f-suffixed literal is rounded through float, so the stored constant is the value
            // f32 can actually hold; for example, 0.1f stores the nearest float, not the double
            // 0.1.
            double v = e.suffix == 'f' ? static_cast<double>(static_cast<float>(e.float_value)) : e.float_value;
            return mk_const(cexpr::scalar(t, v, 0), e.loc);
        }
        case ast::ExprKind::BoolLit: return mk_const(cexpr::scalar(T.bool_t(), 0, e.bool_value ? 1 : 0), e.loc);
        case ast::ExprKind::Ident: return ident(e);
        case ast::ExprKind::Call: return call(e);
        case ast::ExprKind::Unary: return unary(e);
        case ast::ExprKind::Binary: {
            BinOp op = BinOp::Add;
            // Binary nodes always carry a binary-operator token, so the return value is not
            // checked and the preset Add is always overwritten.
            binop_from_tok(e.op, op);
            ExprPtr a = expr(*e.args[0]);
            ExprPtr b = expr(*e.args[1]);
            return binary(op, std::move(a), std::move(b), e.loc, e.op);
        }
        case ast::ExprKind::Member: return member(e);
        case ast::ExprKind::Index: return index(e);
    }
    fail(e.loc, "unsupported expression");
}

// Looks the name up from the innermost scope outward, then among module symbols. Local constants
// are inlined as Const nodes. A 'var' becomes a reference in the function space and a handle
// parameter a reference in the handle space. A 'let' or an ordinary parameter yields a plain
// value, which cannot be assigned.
ExprPtr Resolver::ident(const ast::Expr& e) {
    if (e.has_templ) fail(e.loc, q(e.name) + " is a type and cannot be used as a value");
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        auto f = it->find(e.name);
        if (f == it->end()) continue;
        if (f->second.cval) return mk_const(f->second.cval, e.loc);
        ir::Local* l = f->second.local;
        // Inside any continuing block, a read of a 'let' is flagged on the local itself.
        if (continuing_nest_ > 0 && !l->is_var && !l->is_param) l->read_in_continuing = true;
        auto r = mk(ExprKind::LocalRef, e.loc, l->type);
        r->local = l;
        if (l->is_var) {
            r->is_ref = true;
            r->space = ir::Space::Function;
        } else if (l->type->is_handle()) {
            r->is_ref = true;
            r->space = ir::Space::Handle;
        }
        return r;
    }
    if (ModSym* s = find_mod(e.name)) {
        switch (s->kind) {
            // Module constants and vars resolve on first use, so order in the source does not
            // matter. A module var is rejected while cur_fn_ is null, which is the case inside a
            // module constant's initializer.
            case SymKind::Const:
                resolve_mod_const(*s);
                return mk_const(s->cval, e.loc);
            case SymKind::Var: {
                resolve_global_var(*s);
                if (!cur_fn_) fail(e.loc, "variable " + q(e.name) + " cannot be used in a constant expression");
                auto r = mk(ExprKind::GlobalRef, e.loc, s->global->type);
                r->global = s->global;
                r->is_ref = true;
                r->space = s->global->space;
                return r;
            }
            case SymKind::Function: fail(e.loc, "function " + q(e.name) + " must be called");
            case SymKind::Override: fail(e.loc, "'override' declarations are not supported");
            default: fail(e.loc, q(e.name) + " is a type and cannot be used as a value");
        }
    }
    if (is_predeclared_type_name(e.name)) fail(e.loc, q(e.name) + " is a type and cannot be used as a value");
    fail(e.loc, "unknown identifier " + q(e.name));
}

// Minus applies to f32, i32 and abstract numbers but not u32; '!' applies to bool; any other
// operator token means '~' and needs an integer. The rule covers scalars and vectors of these,
// never matrices. Constants fold; if folding yields null, the operand is concretized and a
// run-time node is built.
ExprPtr Resolver::unary(const ast::Expr& e) {
    ExprPtr a = expr(*e.args[0]);
    const Type* t = a->type;
    const Type* s = t->scalar();
    ir::UnOp op = ir::UnOp::Neg;
    bool ok = s && t->kind != Kind::Matrix;
    switch (e.op) {
        case Tok::Minus:
            op = ir::UnOp::Neg;
            ok = ok && (s->kind == Kind::F32 || s->kind == Kind::I32 || s->kind == Kind::AbstractInt ||
                        s->kind == Kind::AbstractFloat);
            break;
        case Tok::Bang:
            op = ir::UnOp::Not;
            ok = ok && s->kind == Kind::Bool;
            break;
        default:
            op = ir::UnOp::BitNot;
            ok = ok && s->is_int_scalar();
            break;
    }
    const char* name = e.op == Tok::Minus ? "-" : e.op == Tok::Bang ? "!" : "~";
    if (!ok) fail(e.loc, std::string("operator '") + name + "' cannot be applied to " + qt(t));
    if (a->cval) {
        if (ir::ConstPtr c = cexpr::unary(op, *a->cval, e.loc)) return mk_const(std::move(c), e.loc);
    }
    a = concrete(std::move(a));
    auto r = mk(ExprKind::Unary, e.loc, a->type);
    r->un = op;
    r->args.push_back(std::move(a));
    mark_calls(*r);
    return r;
}

// Types a binary operation in three families: shifts, anything involving a matrix, and everything
// else. Each family sets ta and tb, the types the operands convert to, and result. Both operands
// are then converted and folded when constant. A fold that yields null while an operand is still
// abstract retries on concretized operands, and this recursion stops because those operands are no
// longer abstract.
ExprPtr Resolver::binary(BinOp op, ExprPtr a, ExprPtr b, SourceLoc loc, Tok tok) {
    const Type* A0 = a->type;
    const Type* B0 = b->type;
    auto bad = [&]() -> void {
        fail(loc, std::string("operator '") + tok_text(tok) + "' cannot be applied to " + qt(A0) + " and " + qt(B0));
    };
    const Type* sa = A0->scalar();
    const Type* sb = B0->scalar();
    if (!sa || !sb) bad();
    const Type* result = nullptr;
    const Type* ta = nullptr;  // what each operand is converted to
    const Type* tb = nullptr;

    // Shifts need integer operands of the same shape, the count being implicitly convertible to
    // u32. The left side keeps its type, concretized unless both sides are abstract, and the count
    // becomes u32 of the same shape. For example, an i32 shifted by 3 gives tb = u32 and result
    // i32.
    if (op == BinOp::Shl || op == BinOp::Shr) {
        if (A0->kind == Kind::Matrix || B0->kind == Kind::Matrix || !sa->is_int_scalar() || !sb->is_int_scalar())
            bad();
        std::uint32_t na = A0->kind == Kind::Vector ? A0->n : 0;
        std::uint32_t nb = B0->kind == Kind::Vector ? B0->n : 0;
        if (na != nb) bad();
        if (!convertible(sb, T.u32())) bad();
        ta = A0;
        bool both_abstract = A0->is_abstract() && B0->is_abstract();
        if (!both_abstract) {
            if (A0->is_abstract()) ta = T.concretize(A0);
            tb = T.with_scalar(B0, T.u32());
        } else {
            tb = B0;
        }
        result = ta;
    } else if (A0->kind == Kind::Matrix || B0->kind == Kind::Matrix) {
        const Type* s = unify_scalar(sa, sb);
        if (!s || !s->is_float_scalar()) bad();
        // Abstract floats stay abstract only when both sides are abstract; a matrix expression
        // mixing in a concrete value works in f32.
        if (s->kind == Kind::AbstractFloat && !(A0->is_abstract() && B0->is_abstract())) s = T.f32();
        ta = T.with_scalar(A0, s);
        tb = T.with_scalar(B0, s);
        if (op == BinOp::Add || op == BinOp::Sub) {
            if (A0->kind != Kind::Matrix || B0->kind != Kind::Matrix || A0->n != B0->n || A0->rows != B0->rows) bad();
            result = ta;
        } else if (op == BinOp::Mul) {
            // Matrix shapes compose as n columns by rows. mat×mat needs A's columns to equal B's
            // rows, and vec×mat needs the vector length to equal B's rows. For example, mat4x3 ×
            // vec4 gives vec3, since A has 4 columns and 3 rows.
            if (A0->kind == Kind::Matrix && B0->kind == Kind::Matrix) {
                if (A0->n != B0->rows) bad();
                result = T.mat(B0->n, A0->rows, s);
            } else if (A0->kind == Kind::Matrix && B0->kind == Kind::Vector) {
                if (A0->n != B0->n) bad();
                result = T.vec(s, A0->rows);
            } else if (A0->kind == Kind::Vector && B0->kind == Kind::Matrix) {
                if (A0->n != B0->rows) bad();
                result = T.vec(s, B0->n);
            } else {
                result = A0->kind == Kind::Matrix ? ta : tb;  // matrix times scalar
            }
        } else {
            bad();
        }
    } else {
        std::uint32_t na = A0->kind == Kind::Vector ? A0->n : 0;
        std::uint32_t nb = B0->kind == Kind::Vector ? B0->n : 0;
        bool arith = op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul || op == BinOp::Div || op == BinOp::Rem;
        // Vector lengths must match, except that arithmetic may pair a vector with a scalar. For
        // example, vec3<f32> * 2.0 gives s = f32, ta = vec3<f32>, tb = f32 and result vec3<f32>.
        if (na != nb && !(arith && (na == 0 || nb == 0))) bad();
        const Type* s = unify_scalar(sa, sb);
        if (!s) bad();
        switch (op) {
            case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Rem:
            case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge:
                if (s->kind == Kind::Bool) bad();
                break;
            // '&' and '|' accept bool and integer operands but not floats; '^' needs integers;
            // '&&' and '||' need scalar bools.
            case BinOp::And: case BinOp::Or:
                if (s->kind == Kind::F32 || s->kind == Kind::AbstractFloat) bad();
                break;
            case BinOp::Xor:
                if (!s->is_int_scalar()) bad();
                break;
            case BinOp::LogicalAnd: case BinOp::LogicalOr:
                if (s->kind != Kind::Bool || na != 0) bad();
                break;
            default: break;
        }
        ta = T.with_scalar(A0, s);
        tb = T.with_scalar(B0, s);
        std::uint32_t n = std::max(na, nb);
        bool cmp = op == BinOp::Eq || op == BinOp::Ne || op == BinOp::Lt || op == BinOp::Le || op == BinOp::Gt ||
                   op == BinOp::Ge;
        // Comparisons give bool, or a bool vector of the operands' length; other operators give
        // the unified scalar type in the same shape.
        if (cmp) result = n ? T.vec(T.bool_t(), n) : T.bool_t();
        else result = n ? T.vec(s, n) : s;
    }
    a = convert(std::move(a), ta);
    b = convert(std::move(b), tb);
    if (a->cval && b->cval) {
        if (ir::ConstPtr c = cexpr::binary(op, *a->cval, *b->cval, result, loc)) return mk_const(std::move(c), loc);
    }
    if (a->type->is_abstract() || b->type->is_abstract()) {
        // Could not fold: evaluate on concrete types at run time.
        return binary(op, concrete(std::move(a)), concrete(std::move(b)), loc, tok);
    }
    auto r = mk(ExprKind::Binary, loc, result);
    r->bin = op;
    r->args.push_back(std::move(a));
    r->args.push_back(std::move(b));
    mark_calls(*r);
    return r;
}

// Struct members are found by name and folded when the base is constant. Otherwise a Member node
// inherits the base's reference status and address space, so s.x is assignable exactly when s is.
ExprPtr Resolver::member(const ast::Expr& e) {
    ExprPtr base = expr(*e.args[0]);
    const Type* t = base->type;
    if (t->kind == Kind::Struct) {
        const auto& ms = t->st->members;
        for (std::uint32_t i = 0; i < ms.size(); ++i) {
            if (ms[i].name != e.name) continue;
            if (base->cval) return mk_const(cexpr::member(*base->cval, i, ms[i].type), e.loc);
            auto r = mk(ExprKind::Member, e.loc, ms[i].type);
            r->member = i;
            r->is_ref = base->is_ref;
            r->space = base->space;
            r->args.push_back(std::move(base));
            mark_calls(*r);
            return r;
        }
        fail(e.loc, "structure " + qt(t) + " has no member " + q(e.name));
    }
    if (t->kind == Kind::Vector) {
        // A swizzle takes one to four letters from a single set, xyzw or rgba, and the two sets
        // may not be mixed; each component must exist in the vector. For example, v.zx on a vec3
        // gives comps {2, 0} and type vec2.
        std::string_view n = e.name;
        if (n.empty() || n.size() > 4) fail(e.loc, "invalid vector swizzle " + q(n));
        const char* sets[2] = {"xyzw", "rgba"};
        int set = -1;
        std::uint8_t comps[4];
        for (std::size_t i = 0; i < n.size(); ++i) {
            int found = -1, fs = -1;
            for (int s = 0; s < 2; ++s)
                for (int c = 0; c < 4; ++c)
                    if (sets[s][c] == n[i]) {
                        found = c;
                        fs = s;
                    }
            if (found < 0 || (set >= 0 && fs != set)) fail(e.loc, "invalid vector swizzle " + q(n));
            set = fs;
            if (static_cast<std::uint32_t>(found) >= t->n)
                fail(e.loc, "swizzle " + q(n) + " reaches past the end of " + qt(t));
            comps[i] = static_cast<std::uint8_t>(found);
        }
        auto cnt = static_cast<std::uint8_t>(n.size());
        const Type* rt = cnt == 1 ? t->elem : T.vec(t->elem, cnt);
        if (base->cval) return mk_const(cexpr::swizzle(*base->cval, comps, cnt, rt), e.loc);
        auto r = mk(ExprKind::Swizzle, e.loc, rt);
        std::copy(comps, comps + cnt, r->swz);
        r->swz_n = cnt;
        // Only a single-component swizzle stays a reference, so v.x can be assigned but v.xy
        // cannot; assign_target reports the multi-component case separately.
        r->is_ref = base->is_ref && cnt == 1;
        r->space = r->is_ref ? base->space : ir::Space::None;
        r->args.push_back(std::move(base));
        mark_calls(*r);
        return r;
    }
    fail(e.loc, "type " + qt(t) + " has no member " + q(e.name));
}

// Indexing a vector or array yields its element, and indexing a matrix yields a column vector of
// rows components. A constant index is bounds-checked against the count at compile time, and when
// the base is also constant the whole access folds.
ExprPtr Resolver::index(const ast::Expr& e) {
    ExprPtr base = expr(*e.args[0]);
    ExprPtr ix = expr(*e.args[1]);
    const Type* t = base->type;
    const Type* et = nullptr;
    std::uint32_t count = 0;
    switch (t->kind) {
        case Kind::Vector: et = t->elem; count = t->n; break;
        case Kind::Matrix: et = T.vec(t->elem, t->rows); count = t->n; break;
        case Kind::Array: et = t->elem; count = t->n; break;
        default: fail(e.loc, "type " + qt(t) + " cannot be indexed");
    }
    const Type* it = ix->type;
    if (it->kind != Kind::I32 && it->kind != Kind::U32 && it->kind != Kind::AbstractInt)
        fail(e.args[1]->loc, "index must be i32 or u32, found " + qt(it));
    if (ix->cval) {
        std::int64_t v = ix->cval->s[0].i;
        if (it->kind == Kind::I32 || it->kind == Kind::AbstractInt) {
            // Signed and abstract indices are checked at both ends, while a u32 index is checked
            // against the count only. For example, index 3 on a vec3 fails.
            if (v < 0 || v >= static_cast<std::int64_t>(count))
                fail(e.args[1]->loc, "index " + std::to_string(v) + " is out of bounds for " + qt(t));
        } else if (v >= static_cast<std::int64_t>(count)) {
            fail(e.args[1]->loc, "index " + std::to_string(v) + " is out of bounds for " + qt(t));
        }
        if (base->cval) return mk_const(cexpr::member(*base->cval, static_cast<std::uint32_t>(v), et), e.loc);
    }
    // When an abstract constant base is indexed by a run-time value, the base is concretized, so
    // the element type is recomputed from the concrete base rather than reused from above.
    if (base->type->is_abstract()) base = concrete(std::move(base));
    et = base->type->kind == Kind::Matrix ? T.vec(base->type->elem, base->type->rows) : base->type->elem;
    ix = concrete(std::move(ix));
    auto r = mk(ExprKind::Index, e.loc, et);
    r->is_ref = base->is_ref;
    r->space = base->space;
    r->args.push_back(std::move(base));
    r->args.push_back(std::move(ix));
    mark_calls(*r);
    return r;
}

// Arguments are resolved before the callee is known. A local of the same name blocks the call. A
// user function goes through user_call. Struct and alias names fall through to type_ctor as value
// constructors, while other module symbols are not callable. After that come bitcast and then the
// built-in function table.
ExprPtr Resolver::call(const ast::Expr& e) {
    std::vector<ExprPtr> args;
    for (const auto& a : e.args) args.push_back(expr(*a));
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
        if (it->count(e.name)) fail(e.loc, q(e.name) + " is not a function");
    if (ModSym* s = find_mod(e.name)) {
        if (s->kind == SymKind::Function) {
            if (e.has_templ) fail(e.loc, "function " + q(e.name) + " takes no template arguments");
            return user_call(*s, std::move(args), e.loc);
        }
        if (s->kind != SymKind::Struct && s->kind != SymKind::Alias) fail(e.loc, q(e.name) + " is not a function");
    }
    if (std::optional<TypeCtor> c = type_ctor(e)) return construct(*c, std::move(args), e.loc, e);
    if (e.name == "bitcast") {
        if (!e.has_templ || e.templ.size() != 1) fail(e.loc, "'bitcast' needs a target type, as in bitcast<u32>(x)");
        const Type* to = resolve_type(*e.templ[0]);
        if (args.size() != 1) no_matching_call(e.name, args, e.loc);
        ExprPtr a = concrete(std::move(args[0]));
        const Type* from = a->type;
        // bitcast keeps the shape: scalar to scalar, or vector to a vector of the same length,
        // with neither side bool nor a matrix. Bitcasting to the operand's own type returns the
        // operand unchanged.
        bool ok = (from->kind == Kind::Vector) == (to->kind == Kind::Vector) && from->scalar() && to->scalar() &&
                  from->kind != Kind::Matrix && to->kind != Kind::Matrix &&
                  (from->kind != Kind::Vector || from->n == to->n) && from->scalar()->kind != Kind::Bool &&
                  to->scalar()->kind != Kind::Bool;
        if (!ok) fail(e.loc, "cannot bitcast " + qt(from) + " to " + qt(to));
        if (from == to) return a;
        auto r = mk(ExprKind::Bitcast, e.loc, to);
        r->args.push_back(std::move(a));
        mark_calls(*r);
        return r;
    }
    // A templated name that is neither a type nor bitcast cannot be a built-in function call.
    if (e.has_templ) fail(e.loc, "unknown type " + q(e.name));
    bool found = false;
    ExprPtr r = builtin(e.name, std::move(args), e.loc, &found);
    if (found) return r;
    fail(e.loc, "unknown function " + q(e.name));
}

// ---------------------------------------------------------------- statements

void Resolver::block(const ast::Stmt& s, std::vector<StmtPtr>& out, bool new_scope) {
    // Callers normally open a scope here. The 'loop' statement passes false because it has already
    // opened one, so that its continuing block can see the body's declarations.
    if (new_scope) scopes_.emplace_back();
    for (const auto& st : s.body) stmt(*st, out);
    if (new_scope) scopes_.pop_back();
}

// Conditions must be exactly a scalar bool; a bool vector is rejected.
ExprPtr Resolver::condition(const ast::Expr& e) {
    ExprPtr c = expr(e);
    if (c->type != T.bool_t()) fail(e.loc, "condition must be a bool, found " + qt(c->type));
    return c;
}

// A function-scope 'const' produces no IR statement: its constant is stored in the scope and
// inlined wherever it is read. 'let' and 'var' create an ir::Local owned by the current function,
// plus a Let or Var statement holding the converted or concretized initializer.
void Resolver::decl_stmt(const ast::VarDecl& d, std::vector<StmtPtr>& out) {
    const Type* declared = d.type ? resolve_type(*d.type) : nullptr;
    if (d.kind == ast::DeclKind::Const) {
        ExprPtr v = expr(*d.init);
        if (declared) v = convert(std::move(v), declared);
        if (!v->cval) fail(d.init->loc, "'const' initializer must be a constant expression");
        if (!v->type->is_constructible()) fail(d.init->loc, "'const' cannot hold a value of type " + qt(v->type));
        declare_local(d.name, d.name_loc, LocalSym{nullptr, v->cval});
        return;
    }
    if (d.kind == ast::DeclKind::Var && !d.address_space.empty() && d.address_space != "function")
        fail(d.space_loc, "variables inside functions must be in the 'function' address space");
    ExprPtr v;
    if (d.init) {
        v = expr(*d.init);
        v = declared ? convert(std::move(v), declared) : concrete(std::move(v));
    }
    const Type* t = declared ? declared : v->type;
    if (!t->is_constructible())
        fail(d.type ? d.type->loc : d.init->loc,
             std::string(d.kind == ast::DeclKind::Let ? "'let'" : "'var'") + " cannot hold a value of type " + qt(t));
    auto l = std::make_unique<ir::Local>();
    l->name = std::string(d.name);
    l->type = t;
    l->loc = d.name_loc;
    l->is_var = d.kind == ast::DeclKind::Var;
    auto st = std::make_unique<ir::Stmt>();
    st->kind = l->is_var ? StmtKind::Var : StmtKind::Let;
    st->loc = d.loc;
    st->local = l.get();
    st->value = std::move(v);
    // The name is declared only after the initializer is resolved, so in let x = x + 1; the x on
    // the right refers to an outer x.
    declare_local(d.name, d.name_loc, LocalSym{l.get(), nullptr});
    cur_fn_->locals.push_back(std::move(l));
    out.push_back(std::move(st));
}

// Resolves an expression that must be writable and gives the likeliest reason when it is not.
// Uniform and handle references are readable but can never be written.
ExprPtr Resolver::assign_target(const ast::Expr& e, SourceLoc at) {
    ExprPtr t = expr(e);
    if (!t->is_ref) {
        if (t->kind == ExprKind::LocalRef) fail(at, "cannot assign to " + q(t->local->name) + ", it is not a 'var'");
        if (t->kind == ExprKind::Swizzle && t->args[0]->is_ref)
            fail(at, "cannot assign to a swizzle of more than one component; assign the components one by one");
        fail(at, "cannot assign to this expression");
    }
    if (t->space == ir::Space::Uniform) fail(at, "cannot assign to a uniform variable");
    if (t->space == ir::Space::Handle) fail(at, "cannot assign to a texture or sampler");
    return t;
}

// A plain store converts the value to the target's type. A compound assignment types target op
// value through binary, on a fresh LocalRef that has the target's type. The result must equal the
// target type, and the converted right operand is taken from the probe. For example, x += 1 with
// x: f32 stores the constant 1.0.
void Resolver::assign_stmt(const ast::Stmt& s, std::vector<StmtPtr>& out) {
    ExprPtr target = assign_target(*s.a, s.loc);
    ExprPtr value = expr(*s.b);
    auto st = std::make_unique<ir::Stmt>();
    st->loc = s.loc;
    if (s.op == Tok::Eq) {
        st->kind = StmtKind::Store;
        st->value = convert(std::move(value), target->type);
    } else {
        BinOp op = BinOp::Add;
        binop_from_tok(s.op, op);
        // Type the operation as target op value on a stand-in for the target.
        auto stand_in = mk(ExprKind::LocalRef, target->loc, target->type);
        ExprPtr probe = binary(op, std::move(stand_in), std::move(value), s.loc, s.op);
        if (probe->type != target->type)
            fail(s.loc, std::string("compound assignment '") + tok_text(s.op) + "=' gives " + qt(probe->type) +
                            ", which cannot be stored in " + qt(target->type));
        st->kind = StmtKind::Compound;
        st->bin = op;
        st->value = std::move(probe->args[1]);
    }
    st->target = std::move(target);
    out.push_back(std::move(st));
}

void Resolver::stmt(const ast::Stmt& s, std::vector<StmtPtr>& out) {
    auto make = [&](StmtKind k) {
        auto st = std::make_unique<ir::Stmt>();
        st->kind = k;
        st->loc = s.loc;
        return st;
    };
    switch (s.kind) {
        case ast::StmtKind::Block: {
            auto st = make(StmtKind::Block);
            block(s, st->body);
            out.push_back(std::move(st));
            return;
        }
        case ast::StmtKind::Decl: decl_stmt(*s.decl, out); return;
        case ast::StmtKind::Assign: assign_stmt(s, out); return;
        // "_ = expr" evaluates and discards a value, so the expression must have one.
        case ast::StmtKind::Phony: {
            auto st = make(StmtKind::Eval);
            st->value = expr(*s.a);
            if (st->value->type == T.void_t()) fail(s.a->loc, "function call has no result to assign");
            out.push_back(std::move(st));
            return;
        }
        case ast::StmtKind::Increment:
        case ast::StmtKind::Decrement: {
            ExprPtr target = assign_target(*s.a, s.loc);
            if (target->type != T.i32() && target->type != T.u32())
                fail(s.loc, std::string("'") + (s.kind == ast::StmtKind::Increment ? "++" : "--") +
                                "' needs an i32 or u32 variable, found " + qt(target->type));
            // ++ and -- become a compound add or subtract of the constant 1, typed like the
            // target.
            auto st = make(StmtKind::Compound);
            st->bin = s.kind == ast::StmtKind::Increment ? BinOp::Add : BinOp::Sub;
            st->value = mk_const(cexpr::scalar(target->type, 0, 1), s.loc);
            st->target = std::move(target);
            out.push_back(std::move(st));
            return;
        }
        case ast::StmtKind::CallStmt: {
            const ast::Expr& c = *s.a;
            // The user flag is computed before the call is resolved but checked after, so an error
            // inside the call is reported first. Only user functions may be called for effect;
            // built-ins and constructors used as statements are rejected.
            ModSym* m = find_mod(c.name);
            bool user = m && m->kind == SymKind::Function;
            for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it)
                if (it->count(c.name)) user = false;
            ExprPtr v = expr(c);
            if (!user) fail(c.loc, "the result of " + q(c.name) + " must be used");
            auto st = make(StmtKind::Eval);
            st->value = std::move(v);
            out.push_back(std::move(st));
            return;
        }
        case ast::StmtKind::If: {
            auto st = make(StmtKind::If);
            st->value = condition(*s.a);
            block(*s.body[0], st->body);
            if (s.else_stmt) {
                // An else-if is lowered straight into else_body as a nested If, without an extra
                // Block.
                if (s.else_stmt->kind == ast::StmtKind::If) stmt(*s.else_stmt, st->else_body);
                else block(*s.else_stmt, st->else_body);
            }
            out.push_back(std::move(st));
            return;
        }
        // A for loop becomes a Block holding the init statement and a Loop. The extra scope makes
        // the init variable visible in the condition, body and update but not after the loop. The
        // condition becomes loop->value and the update becomes the continuing part.
        case ast::StmtKind::For: {
            auto outer = make(StmtKind::Block);
            scopes_.emplace_back();
            if (s.init) stmt(*s.init, outer->body);
            auto loop = make(StmtKind::Loop);
            bool outer_continuing = in_continuing_;
            // in_continuing_ is cleared for a loop nested inside a continuing block, so that break
            // and continue are allowed in it again. continuing_nest_ is never cleared, so return
            // and discard stay forbidden at any depth inside a continuing block.
            in_continuing_ = false;
            if (s.a) loop->value = condition(*s.a);
            ++loop_depth_;
            block(*s.body[0], loop->body);
            --loop_depth_;
            if (s.update) {
                in_continuing_ = true;
                ++continuing_nest_;
                stmt(*s.update, loop->cont);
                --continuing_nest_;
            }
            in_continuing_ = outer_continuing;
            scopes_.pop_back();
            outer->body.push_back(std::move(loop));
            out.push_back(std::move(outer));
            return;
        }
        case ast::StmtKind::While: {
            auto loop = make(StmtKind::Loop);
            bool outer_continuing = in_continuing_;
            in_continuing_ = false;
            loop->value = condition(*s.a);
            ++loop_depth_;
            block(*s.body[0], loop->body);
            --loop_depth_;
            in_continuing_ = outer_continuing;
            out.push_back(std::move(loop));
            return;
        }
        // The body is resolved inside a scope that stays open across the continuing block, whose
        // own nested scope can therefore read locals declared in the body.
        case ast::StmtKind::Loop: {
            auto loop = make(StmtKind::Loop);
            bool outer_continuing = in_continuing_;
            in_continuing_ = false;
            ++loop_depth_;
            scopes_.emplace_back();
            block(*s.body[0], loop->body, false);
            --loop_depth_;
            if (s.continuing) {
                in_continuing_ = true;
                ++continuing_nest_;
                scopes_.emplace_back();
                for (const auto& cs : s.continuing->body) {
                    // A 'break if' in the continuing block becomes the loop's exit condition
                    // rather than a statement.
                    if (cs->kind == ast::StmtKind::BreakIf) {
                        loop->break_if = condition(*cs->a);
                    } else {
                        stmt(*cs, loop->cont);
                    }
                }
                scopes_.pop_back();
                --continuing_nest_;
            }
            in_continuing_ = outer_continuing;
            scopes_.pop_back();
            out.push_back(std::move(loop));
            return;
        }
        case ast::StmtKind::Break:
            if (in_continuing_) fail(s.loc, "'break' is not allowed in a continuing block; use 'break if'");
            if (loop_depth_ == 0) fail(s.loc, "'break' outside of a loop");
            out.push_back(make(StmtKind::Break));
            return;
        case ast::StmtKind::BreakIf: fail(s.loc, "'break if' is only allowed at the end of a continuing block");
        case ast::StmtKind::Continue:
            if (in_continuing_) fail(s.loc, "'continue' is not allowed in a continuing block");
            if (loop_depth_ == 0) fail(s.loc, "'continue' outside of a loop");
            out.push_back(make(StmtKind::Continue));
            return;
        case ast::StmtKind::Return: {
            // continuing_nest_ is checked rather than in_continuing_, so a return inside a loop
            // nested in a continuing block is still rejected.
            if (continuing_nest_ > 0) fail(s.loc, "'return' is not allowed in a continuing block");
            auto st = make(StmtKind::Return);
            if (s.a) {
                if (cur_fn_->result == T.void_t())
                    fail(s.a->loc, "function " + q(cur_fn_->name) + " has no result, but 'return' gives a value");
                // The returned value is converted to the function's result type, so return 1; in a
                // function returning f32 stores the constant 1.0.
                st->value = convert(expr(*s.a), cur_fn_->result);
            } else if (cur_fn_->result != T.void_t()) {
                fail(s.loc, "missing return value: function " + q(cur_fn_->name) + " returns " + qt(cur_fn_->result));
            }
            out.push_back(std::move(st));
            return;
        }
        case ast::StmtKind::Discard:
            if (continuing_nest_ > 0) fail(s.loc, "'discard' is not allowed in a continuing block");
            // discard is legal in the body itself; check_call_graph later rejects it if the
            // function can be reached from a vertex entry point.
            note_frag_only(s.loc, "discard");
            out.push_back(make(StmtKind::Discard));
            return;
        case ast::StmtKind::ConstAssert: {
            // A const_assert inside a function is evaluated at compile time and produces no IR; a
            // false condition stops resolution.
            ir::ConstPtr v = const_value(*s.a, "const_assert condition");
            if (v->type != T.bool_t()) fail(s.a->loc, "const_assert condition must be a bool, found " + qt(v->type));
            if (!v->s[0].i) fail(s.loc, "const assertion failed");
            return;
        }
    }
}

}  // namespace engine_rhi::wgsl
