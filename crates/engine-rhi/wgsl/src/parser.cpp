/*
 * Builds the ast::Module from WGSL source by recursive descent over a token vector that tokenize
 * produces up front. Parser walks the tokens with pos_, which never moves past the final End
 * token, and throws a CompileError at the first unexpected token. A depth counter is raised by
 * DepthGuard on each recursive call and by chain_step on each operator built in a loop, so deep
 * nesting becomes an error before later recursive passes could exhaust the stack. While
 * in_template_ is set, '>'-like tokens end a template list instead of acting as operators.
 * expect_template_close edits the current token in place to split '>>', '>=' and '>>='.
 */
#include "parser.hpp"

#include <string>

namespace engine_rhi::wgsl {

using namespace ast;

namespace {

// Nesting limit for expressions, statements and types: deep input must give an
// error, not exhaust the stack of the later recursive passes.
constexpr int kMaxDepth = 200;

// Lists the names after which '<' opens a template list inside an expression; after any other name
// '<' is a comparison. The matrix test only checks the six-character shape 'mat?x?', as in
// 'mat4x3', and any name starting with 'texture_' qualifies.
bool is_type_generator(std::string_view n) {
    if (n == "vec2" || n == "vec3" || n == "vec4" || n == "array" || n == "ptr" || n == "atomic" ||
        n == "bitcast")
        return true;
    if (n.size() == 6 && n.substr(0, 3) == "mat" && n[4] == 'x') return true;
    if (n.substr(0, 8) == "texture_") return true;
    return false;
}

class Parser {
public:
    explicit Parser(std::string_view src) : toks_(tokenize(src)) {}

    // Directives must come before every declaration. A diagnostic directive is skipped together
    // with its parenthesized arguments, while enable and requires are rejected. Stray semicolons
    // between declarations are ignored.
    Module run() {
        Module m;
        // Directives come first.
        while (peek().kind == Tok::Ident &&
               (peek().text == "enable" || peek().text == "requires" || peek().text == "diagnostic")) {
            const Token& t = peek();
            if (t.text == "diagnostic") {
                next();
                skip_balanced_parens();
                expect(Tok::Semicolon);
                continue;
            }
            fail(t.loc, std::string("'") + std::string(t.text) + "' directives are not supported");
        }
        while (peek().kind != Tok::End) {
            if (accept(Tok::Semicolon)) continue;
            global_decl(m);
        }
        return m;
    }

private:
    // RAII counter for recursion depth: the constructor raises depth_ and fails once it passes
    // kMaxDepth, and the destructor lowers it again when the guarded call ends.
    struct DepthGuard {
        Parser* p;
        DepthGuard(Parser* parser, SourceLoc loc) : p(parser) {
            if (++p->depth_ > kMaxDepth) fail(loc, "nesting is too deep");
        }
        ~DepthGuard() { --p->depth_; }
    };

    // Past the end, peek returns the last token, which is End, so lookahead never reads out of
    // range.
    const Token& peek(std::size_t k = 0) const {
        std::size_t i = pos_ + k;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    // Stays on the last token once it is reached, so repeated calls at the end keep returning End
    // instead of running off the vector. The returned reference stays valid because toks_ is never
    // resized after construction.
    const Token& next() {
        const Token& t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool accept(Tok k) {
        if (peek().kind == k) {
            next();
            return true;
        }
        return false;
    }
    bool peek_ident(std::string_view word) const { return peek().kind == Tok::Ident && peek().text == word; }

    // Builds 'expected X, found Y' from the current token. End is named in words, other tokens
    // show their source text, and a token without text falls back to token_name.
    [[noreturn]] void unexpected(const char* what) {
        const Token& t = peek();
        std::string found = t.kind == Tok::End ? "end of input"
                            : t.text.empty()    ? token_name(t.kind)
                                                : "'" + std::string(t.text) + "'";
        fail(t.loc, std::string("expected ") + what + ", found " + found);
    }

    const Token& expect(Tok k) {
        if (peek().kind != k) unexpected(token_name(k));
        return next();
    }

    // Unlike expect(Tok::Ident), this also rejects reserved words, so 'fn let()' fails with a
    // message naming what was expected.
    const Token& expect_ident(const char* what) {
        if (peek().kind != Tok::Ident) unexpected(what);
        if (is_keyword(peek().text))
            fail(peek().loc, "'" + std::string(peek().text) + "' is a reserved word and cannot be used as " + what);
        return next();
    }

    // Linear search over the reserved words. 'true' and 'false' are among them, so primary() must
    // test for them before rejecting keywords.
    static bool is_keyword(std::string_view s) {
        static constexpr std::string_view kw[] = {"alias", "break", "case", "const", "const_assert", "continue",
                                         "continuing", "default", "diagnostic", "discard", "else", "enable",
                                         "false", "fn", "for", "if", "let", "loop", "override", "requires",
                                         "return", "struct", "switch", "true", "var", "while"};
        for (std::string_view k : kw)
            if (s == k) return true;
        return false;
    }

    // '>' closing a template list; splits '>>', '>=' and '>>='.
    void expect_template_close() {
        // Works on the stored token, not a copy. For 'array<vec4<f32>>' the lexer produced one
        // '>>'. The inner close rewrites it to '>', moves its column one to the right and does not
        // advance, and the outer close then consumes it. In the same way '>=' becomes '=' and
        // '>>=' becomes '>='.
        Token& t = toks_[pos_];
        switch (t.kind) {
            case Tok::Greater: next(); return;
            case Tok::Shr: t.kind = Tok::Greater; break;
            case Tok::GreaterEq: t.kind = Tok::Eq; break;
            case Tok::ShrEq: t.kind = Tok::GreaterEq; break;
            default: unexpected("'>' to close the template list");
        }
        t.text = t.text.substr(1);
        t.loc.column += 1;
    }

    // Consumes a '(' through its matching ')', counting nested parentheses. Reaching End before
    // the match is an error.
    void skip_balanced_parens() {
        expect(Tok::LParen);
        int depth = 1;
        while (depth > 0) {
            const Token& t = next();
            if (t.kind == Tok::End) fail(t.loc, "expected ')'");
            if (t.kind == Tok::LParen) ++depth;
            if (t.kind == Tok::RParen) --depth;
        }
    }

    // ---- attributes ----
    std::vector<Attribute> attributes() {
        // Each '@name' may take a parenthesized, comma-separated list of expressions, and a
        // trailing comma is allowed. @diagnostic attributes are dropped entirely. Arguments are
        // parsed with in_template_ cleared so a '>' inside them is always an operator, and the
        // flag is restored afterwards.
        std::vector<Attribute> out;
        while (peek().kind == Tok::At) {
            Attribute a;
            a.loc = next().loc;
            const Token& n = expect(Tok::Ident);
            a.name = n.text;
            if (a.name == "diagnostic") {
                skip_balanced_parens();
                continue;
            }
            if (accept(Tok::LParen)) {
                bool saved = in_template_;
                in_template_ = false;
                while (peek().kind != Tok::RParen) {
                    a.args.push_back(expression());
                    if (!accept(Tok::Comma)) break;
                }
                in_template_ = saved;
                expect(Tok::RParen);
            }
            out.push_back(std::move(a));
        }
        return out;
    }

    // ---- declarations ----
    void global_decl(Module& m) {
        // Attributes are read before the keyword is known. They are attached to functions and
        // module-scope variables and refused on structures.
        std::vector<Attribute> attrs = attributes();
        const Token& t = peek();
        if (t.kind != Tok::Ident) unexpected("a declaration");
        if (t.text == "struct") {
            if (!attrs.empty()) fail(attrs[0].loc, "attributes are not allowed on structures");
            m.structs.push_back(struct_decl());
        } else if (t.text == "fn") {
            m.functions.push_back(function_decl(std::move(attrs)));
        } else if (t.text == "var" || t.text == "const" || t.text == "override" || t.text == "let") {
            if (t.text == "let") fail(t.loc, "'let' declarations are only allowed inside functions");
            auto v = var_decl();
            v->attrs = std::move(attrs);
            expect(Tok::Semicolon);
            m.vars.push_back(std::move(v));
        } else if (t.text == "alias") {
            auto a = std::make_unique<Alias>();
            a->loc = next().loc;
            const Token& n = expect_ident("an alias name");
            a->name = n.text;
            a->name_loc = n.loc;
            expect(Tok::Eq);
            a->type = type_expr();
            expect(Tok::Semicolon);
            m.aliases.push_back(std::move(a));
        } else if (t.text == "const_assert") {
            next();
            m.const_asserts.push_back(expression());
            expect(Tok::Semicolon);
        } else if (t.text == "enable" || t.text == "requires") {
            fail(t.loc, "directives must come before any declaration");
        } else {
            unexpected("a declaration");
        }
    }

    std::unique_ptr<Struct> struct_decl() {
        auto s = std::make_unique<Struct>();
        s->loc = next().loc;
        const Token& n = expect_ident("a structure name");
        s->name = n.text;
        s->name_loc = n.loc;
        expect(Tok::LBrace);
        // Members are separated by commas with an optional trailing one. The loop ends at '}' or
        // at the first member that has no comma after it.
        while (peek().kind != Tok::RBrace) {
            Member mem;
            mem.attrs = attributes();
            const Token& mn = expect_ident("a member name");
            mem.loc = mn.loc;
            mem.name = mn.text;
            expect(Tok::Colon);
            mem.type = type_expr();
            s->members.push_back(std::move(mem));
            if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RBrace);
        // An empty structure, or one with more than 1023 members, is refused after the closing
        // brace.
        if (s->members.empty()) fail(s->loc, "structure '" + std::string(s->name) + "' has no members");
        if (s->members.size() > 1023) fail(s->loc, "structure '" + std::string(s->name) + "' has more than 1023 members");
        return s;
    }

    // Parses 'fn name(params) -> @attrs type @attrs { body }'. Parameters follow the same comma
    // rules as structure members and are capped at 255. Without '->', return_type stays unset.
    // Attributes between the signature and the body are parsed and then discarded.
    std::unique_ptr<Function> function_decl(std::vector<Attribute> attrs) {
        auto f = std::make_unique<Function>();
        f->loc = next().loc;
        f->attrs = std::move(attrs);
        const Token& n = expect_ident("a function name");
        f->name = n.text;
        f->name_loc = n.loc;
        expect(Tok::LParen);
        while (peek().kind != Tok::RParen) {
            Param p;
            p.attrs = attributes();
            const Token& pn = expect_ident("a parameter name");
            p.loc = pn.loc;
            p.name = pn.text;
            expect(Tok::Colon);
            p.type = type_expr();
            f->params.push_back(std::move(p));
            if (!accept(Tok::Comma)) break;
        }
        expect(Tok::RParen);
        if (f->params.size() > 255) fail(f->name_loc, "function '" + std::string(f->name) + "' has more than 255 parameters");
        if (accept(Tok::Arrow)) {
            f->return_attrs = attributes();
            f->return_type = type_expr();
        }
        attributes();  // e.g. @diagnostic before the body is skipped
        f->body = block();
        return f;
    }

    // The caller has already checked that the current token is var, let, const or override, so any
    // keyword other than var, let or const is taken as override. For var, an optional '<space,
    // access>' list records only the address space; the access-mode identifier is skipped and a
    // trailing comma is accepted. let and const need an initializer, var needs a type or an
    // initializer, and override may have neither.
    std::unique_ptr<VarDecl> var_decl() {
        auto v = std::make_unique<VarDecl>();
        const Token& kw = next();
        v->loc = kw.loc;
        if (kw.text == "var") {
            v->kind = DeclKind::Var;
            if (peek().kind == Tok::Less) {
                next();
                const Token& sp = expect(Tok::Ident);
                v->address_space = sp.text;
                v->space_loc = sp.loc;
                if (accept(Tok::Comma)) {
                    if (peek().kind == Tok::Ident) next();  // access mode, checked by the resolver
                    accept(Tok::Comma);
                }
                expect_template_close();
            }
        } else if (kw.text == "let") {
            v->kind = DeclKind::Let;
        } else if (kw.text == "const") {
            v->kind = DeclKind::Const;
        } else {
            v->kind = DeclKind::Override;
        }
        const Token& n = expect_ident("a name");
        v->name = n.text;
        v->name_loc = n.loc;
        if (accept(Tok::Colon)) v->type = type_expr();
        if (accept(Tok::Eq)) v->init = expression();
        if ((v->kind == DeclKind::Let || v->kind == DeclKind::Const) && !v->init)
            fail(v->loc, std::string("'") + std::string(kw.text) + "' declaration of '" + std::string(v->name) +
                             "' needs an initializer");
        if (v->kind == DeclKind::Var && !v->type && !v->init)
            fail(v->loc, "'var' declaration of '" + std::string(v->name) + "' needs a type or an initializer");
        return v;
    }

    // ---- types: an identifier with an optional template list ----
    ExprPtr type_expr() {
        // A type is an identifier with optional template arguments, and those arguments may be
        // types themselves. The guard bounds that nesting, so array<array<...>> nested 200 levels
        // deep fails.
        DepthGuard g(this, peek().loc);
        const Token& n = expect_ident("a type");
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::Ident;
        e->loc = n.loc;
        e->name = n.text;
        if (peek().kind == Tok::Less) template_list(*e);
        return e;
    }

    // Loops until any '>'-like token, parsing arguments with in_template_ set. So in 'array<f32,
    // N>' the '>' after N ends the list instead of starting a comparison. A trailing comma before
    // the close is accepted, and the previous flag value is restored before the close is consumed.
    void template_list(Expr& e) {
        expect(Tok::Less);
        e.has_templ = true;
        bool saved = in_template_;
        in_template_ = true;
        while (peek().kind != Tok::Greater && peek().kind != Tok::Shr && peek().kind != Tok::GreaterEq &&
               peek().kind != Tok::ShrEq) {
            e.templ.push_back(template_arg());
            if (!accept(Tok::Comma)) break;
        }
        in_template_ = saved;
        expect_template_close();
    }

    // An argument such as 'vec4<f32>' is parsed as a type, because an identifier directly followed
    // by '<' is taken to open a nested template list. Everything else, such as the 4 in
    // 'array<f32, 4>', is parsed as an expression.
    ExprPtr template_arg() {
        // An identifier in a template list may itself carry a template list.
        if (peek().kind == Tok::Ident && peek(1).kind == Tok::Less) return type_expr();
        return expression();
    }

    // ---- statements ----
    StmtPtr block() {
        // Stray semicolons are skipped, and the final next() consumes the '}' that stopped the
        // loop.
        DepthGuard g(this, peek().loc);
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::Block;
        s->loc = expect(Tok::LBrace).loc;
        while (peek().kind != Tok::RBrace) {
            if (peek().kind == Tok::End) unexpected("'}'");
            if (accept(Tok::Semicolon)) continue;
            s->body.push_back(statement());
        }
        next();
        return s;
    }

    StmtPtr make(StmtKind k, SourceLoc loc) {
        auto s = std::make_unique<Stmt>();
        s->kind = k;
        s->loc = loc;
        return s;
    }

    // Dispatches on the leading keyword. Anything else falls through to simple_statement, which
    // must then be followed by ';'. Leading attributes are parsed and discarded.
    StmtPtr statement() {
        DepthGuard g(this, peek().loc);
        attributes();
        const Token& t = peek();
        if (t.kind == Tok::LBrace) return block();
        if (t.kind == Tok::Ident) {
            std::string_view w = t.text;
            if (w == "var" || w == "let" || w == "const") {
                auto s = make(StmtKind::Decl, t.loc);
                s->decl = var_decl();
                if (!s->decl->attrs.empty()) fail(s->loc, "attributes are not allowed here");
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "override") fail(t.loc, "'override' declarations are only allowed at module scope");
            if (w == "if") return if_stmt();
            if (w == "for") return for_stmt();
            if (w == "while") {
                // The while body is stored as a single Block in body, as it is for if and for.
                auto s = make(StmtKind::While, next().loc);
                s->a = expression();
                s->body.push_back(block());
                return s;
            }
            if (w == "loop") return loop_stmt();
            if (w == "switch") fail(t.loc, "switch statements are not supported");
            if (w == "break") {
                auto s = make(StmtKind::Break, next().loc);
                // 'break if' is only valid as the last statement of a continuing block. loop_stmt
                // recognizes that case before it ever calls statement().
                if (peek_ident("if")) fail(peek().loc, "'break if' is only allowed at the end of a continuing block");
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "continue") {
                auto s = make(StmtKind::Continue, next().loc);
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "return") {
                auto s = make(StmtKind::Return, next().loc);
                if (peek().kind != Tok::Semicolon) s->a = expression();
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "discard") {
                auto s = make(StmtKind::Discard, next().loc);
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "const_assert") {
                auto s = make(StmtKind::ConstAssert, next().loc);
                s->a = expression();
                expect(Tok::Semicolon);
                return s;
            }
            if (w == "continuing") fail(t.loc, "'continuing' is only allowed at the end of a loop body");
            if (w == "else") fail(t.loc, "'else' without 'if'");
        }
        auto s = simple_statement();
        expect(Tok::Semicolon);
        return s;
    }

    // Assignment, increment, decrement or call: what may stand in a for header.
    StmtPtr simple_statement() {
        // Also used for the init and update parts of a for loop, so it does not consume the ';'.
        // The left side is parsed with unary(), not expression(). So 'a + b;' stops at '+', which
        // is neither an assignment operator nor an increment, and since 'a' is not a call the
        // statement is rejected.
        const Token& t = peek();
        if (t.kind == Tok::Underscore) {
            auto s = make(StmtKind::Phony, next().loc);
            expect(Tok::Eq);
            s->a = expression();
            return s;
        }
        if (t.kind == Tok::Ident && (t.text == "var" || t.text == "let" || t.text == "const")) {
            auto s = make(StmtKind::Decl, t.loc);
            s->decl = var_decl();
            return s;
        }
        SourceLoc loc = t.loc;
        ExprPtr lhs = unary();
        Tok k = peek().kind;
        switch (k) {
            case Tok::Eq: case Tok::PlusEq: case Tok::MinusEq: case Tok::StarEq: case Tok::SlashEq:
            case Tok::PercentEq: case Tok::AmpEq: case Tok::PipeEq: case Tok::CaretEq: case Tok::ShlEq:
            case Tok::ShrEq: {
                auto s = make(StmtKind::Assign, loc);
                // op keeps the token itself: Eq for a plain assignment, or the compound token such
                // as PlusEq.
                s->op = k;
                next();
                s->a = std::move(lhs);
                s->b = expression();
                return s;
            }
            case Tok::PlusPlus:
            case Tok::MinusMinus: {
                auto s = make(k == Tok::PlusPlus ? StmtKind::Increment : StmtKind::Decrement, loc);
                next();
                s->a = std::move(lhs);
                return s;
            }
            default: break;
        }
        // Only a bare call may stand alone: 'f(x).y;' is a Member expression and is refused.
        if (lhs->kind != ExprKind::Call) unexpected("an assignment or a function call");
        auto s = make(StmtKind::CallStmt, loc);
        s->a = std::move(lhs);
        return s;
    }

    // An 'else if' is stored as a nested If in else_stmt rather than inside a block. Each link of
    // the chain calls if_stmt directly, without going through statement(), so its own DepthGuard
    // is what bounds long else-if chains.
    StmtPtr if_stmt() {
        auto s = make(StmtKind::If, next().loc);
        s->a = expression();
        s->body.push_back(block());
        if (peek_ident("else")) {
            next();
            if (peek_ident("if")) {
                DepthGuard g(this, peek().loc);
                s->else_stmt = if_stmt();
            } else {
                s->else_stmt = block();
            }
        }
        return s;
    }

    // Parses 'for (init; cond; update) body'. Each of the three header parts may be empty. init
    // may be a declaration but update may not, and the body is stored as one Block in body.
    StmtPtr for_stmt() {
        auto s = make(StmtKind::For, next().loc);
        expect(Tok::LParen);
        if (peek().kind != Tok::Semicolon) s->init = simple_statement();
        expect(Tok::Semicolon);
        if (peek().kind != Tok::Semicolon) s->a = expression();
        expect(Tok::Semicolon);
        if (peek().kind != Tok::RParen) {
            s->update = simple_statement();
            if (s->update->kind == StmtKind::Decl) fail(s->update->loc, "a declaration cannot be the update of a for loop");
        }
        expect(Tok::RParen);
        s->body.push_back(block());
        return s;
    }

    // The loop body is collected here rather than by block() so the continuing clause can be
    // recognized. That clause must be the last thing in the loop, and inside it 'break if cond;'
    // must be the last statement. The break-if test looks for 'break' followed by the identifier
    // 'if', so a plain 'break;' inside continuing goes to statement() as usual.
    StmtPtr loop_stmt() {
        auto s = make(StmtKind::Loop, next().loc);
        auto body = make(StmtKind::Block, expect(Tok::LBrace).loc);
        while (peek().kind != Tok::RBrace) {
            if (peek().kind == Tok::End) unexpected("'}'");
            if (accept(Tok::Semicolon)) continue;
            if (peek_ident("continuing")) {
                // The continuing clause becomes its own Block, stored in continuing and not in
                // body.
                auto c = make(StmtKind::Block, next().loc);
                expect(Tok::LBrace);
                while (peek().kind != Tok::RBrace) {
                    if (peek().kind == Tok::End) unexpected("'}'");
                    if (accept(Tok::Semicolon)) continue;
                    if (peek_ident("break") && peek(1).kind == Tok::Ident && peek(1).text == "if") {
                        auto b = make(StmtKind::BreakIf, next().loc);
                        next();
                        b->a = expression();
                        expect(Tok::Semicolon);
                        c->body.push_back(std::move(b));
                        if (peek().kind != Tok::RBrace) unexpected("'}' after 'break if'");
                        break;
                    }
                    c->body.push_back(statement());
                }
                expect(Tok::RBrace);
                s->continuing = std::move(c);
                if (peek().kind != Tok::RBrace) unexpected("'}' after the continuing block");
                break;
            }
            body->body.push_back(statement());
        }
        expect(Tok::RBrace);
        s->body.push_back(std::move(body));
        return s;
    }

    // ---- expressions ----
    ExprPtr binary(Tok op, SourceLoc loc, ExprPtr a, ExprPtr b) {
        auto e = std::make_unique<Expr>();
        e->kind = ExprKind::Binary;
        e->loc = loc;
        e->op = op;
        e->args.push_back(std::move(a));
        e->args.push_back(std::move(b));
        return e;
    }

    // Chains grow the tree's depth without recursion here; count them too.
    void chain_step(SourceLoc loc, int& extra) {
        ++extra;
        if (depth_ + extra > kMaxDepth) fail(loc, "expression is too deeply nested");
    }

    // Outside a template list no token counts as a closer, so '>' and '>>' are ordinary operators
    // there.
    bool is_greater_like(Tok k) const {
        return in_template_ && (k == Tok::Greater || k == Tok::GreaterEq || k == Tok::Shr || k == Tok::ShrEq);
    }

    // Handles precedence without an operator table. After the first unary operand, a bitwise
    // operator starts a chain of that one operator over unary operands. Otherwise the operand goes
    // through relational() and may be followed by a chain of a single short-circuit operator. So
    // 'a & b & c' is accepted, while 'a & b | c', 'a & b + c' and 'a && b || c' are refused.
    ExprPtr expression() {
        DepthGuard g(this, peek().loc);
        ExprPtr lhs = unary();
        Tok k = peek().kind;
        if (k == Tok::Amp || k == Tok::Pipe || k == Tok::Caret) {
            int extra = 0;
            while (peek().kind == k) {
                SourceLoc loc = next().loc;
                chain_step(loc, extra);
                lhs = binary(k, loc, std::move(lhs), unary());
            }
            Tok after = peek().kind;
            // Inside a template list, a '>' or '>>' after the chain is left as the list's closer
            // and does not count as mixing.
            if (after == Tok::Amp || after == Tok::Pipe || after == Tok::Caret || after == Tok::AmpAmp ||
                after == Tok::PipePipe || after == Tok::Plus || after == Tok::Minus || after == Tok::Star ||
                after == Tok::Slash || after == Tok::Percent || after == Tok::Less || after == Tok::LessEq ||
                after == Tok::EqEq || after == Tok::NotEq || after == Tok::Shl ||
                (!in_template_ && (after == Tok::Greater || after == Tok::GreaterEq || after == Tok::Shr)))
                fail(peek().loc, "mixing this operator with a bitwise operator needs parentheses");
            return lhs;
        }
        lhs = relational(std::move(lhs));
        k = peek().kind;
        if (k == Tok::AmpAmp || k == Tok::PipePipe) {
            int extra = 0;
            while (peek().kind == k) {
                SourceLoc loc = next().loc;
                chain_step(loc, extra);
                lhs = binary(k, loc, std::move(lhs), relational(unary()));
            }
            Tok after = peek().kind;
            if (after == Tok::AmpAmp || after == Tok::PipePipe)
                fail(peek().loc, "mixing '&&' and '||' needs parentheses");
        }
        return lhs;
    }

    // Allows at most one comparison, so 'a < b < c' is refused. Inside a template list '>' and
    // '>=' are left for the closer, but '<' still compares.
    ExprPtr relational(ExprPtr lhs) {
        lhs = shift(std::move(lhs));
        Tok k = peek().kind;
        if ((k == Tok::Less || k == Tok::LessEq || k == Tok::Greater || k == Tok::GreaterEq || k == Tok::EqEq ||
             k == Tok::NotEq) &&
            !is_greater_like(k)) {
            SourceLoc loc = next().loc;
            int extra = 0;
            chain_step(loc, extra);
            lhs = binary(k, loc, std::move(lhs), shift(unary()));
            Tok after = peek().kind;
            if ((after == Tok::Less || after == Tok::LessEq || after == Tok::Greater || after == Tok::GreaterEq ||
                 after == Tok::EqEq || after == Tok::NotEq) &&
                !is_greater_like(after))
                fail(peek().loc, "chained comparisons need parentheses");
        }
        return lhs;
    }

    // A shift takes unary operands on both sides and cannot be mixed with arithmetic or another
    // shift without parentheses, so 'a << b + c' is refused. Without a shift, the operand goes on
    // to additive().
    ExprPtr shift(ExprPtr lhs) {
        Tok k = peek().kind;
        if ((k == Tok::Shl || k == Tok::Shr) && !is_greater_like(k)) {
            SourceLoc loc = next().loc;
            int extra = 0;
            chain_step(loc, extra);
            lhs = binary(k, loc, std::move(lhs), unary());
            Tok after = peek().kind;
            if (after == Tok::Shl || (after == Tok::Shr && !in_template_) || after == Tok::Plus ||
                after == Tok::Minus || after == Tok::Star || after == Tok::Slash || after == Tok::Percent)
                fail(peek().loc, "mixing this operator with a shift needs parentheses");
            return lhs;
        }
        return additive(std::move(lhs));
    }

    // Left-associative: 'a - b - c' becomes (a - b) - c, because each new Binary takes the tree
    // built so far as its left side. Each right operand binds '*', '/' and '%' first.
    ExprPtr additive(ExprPtr lhs) {
        lhs = multiplicative(std::move(lhs));
        int extra = 0;
        while (peek().kind == Tok::Plus || peek().kind == Tok::Minus) {
            Tok k = peek().kind;
            SourceLoc loc = next().loc;
            chain_step(loc, extra);
            lhs = binary(k, loc, std::move(lhs), multiplicative(unary()));
        }
        return lhs;
    }

    // Receives an already parsed unary operand and extends it with any chain of '*', '/' and '%',
    // left-associatively.
    ExprPtr multiplicative(ExprPtr lhs) {
        int extra = 0;
        while (peek().kind == Tok::Star || peek().kind == Tok::Slash || peek().kind == Tok::Percent) {
            Tok k = peek().kind;
            SourceLoc loc = next().loc;
            chain_step(loc, extra);
            lhs = binary(k, loc, std::move(lhs), unary());
        }
        return lhs;
    }

    // Prefix '-', '!' and '~' recurse, and the guard counts each level. '*', '&' and '&&' (the
    // lexer's single token for '&&x') would form pointer expressions and are refused. '--' is
    // refused because the lexer reads '--x' as one decrement token.
    ExprPtr unary() {
        DepthGuard g(this, peek().loc);
        Tok k = peek().kind;
        if (k == Tok::Minus || k == Tok::Bang || k == Tok::Tilde || k == Tok::Star || k == Tok::Amp ||
            k == Tok::MinusMinus || k == Tok::AmpAmp) {
            SourceLoc loc = peek().loc;
            if (k == Tok::Star || k == Tok::Amp || k == Tok::AmpAmp) fail(loc, "pointers are not supported");
            if (k == Tok::MinusMinus) fail(loc, "expected an expression, found '--'");
            next();
            auto e = std::make_unique<Expr>();
            e->kind = ExprKind::Unary;
            e->loc = loc;
            e->op = k;
            e->args.push_back(unary());
            return e;
        }
        return postfix(primary());
    }

    // Applies any chain of '.name' and '[index]' to e, each step wrapping the previous result.
    // Member names go through expect(Tok::Ident), so swizzles such as '.xyz' are stored as plain
    // names. Index expressions are parsed with in_template_ cleared, so 'a[i > j]' inside a
    // template list still compares.
    ExprPtr postfix(ExprPtr e) {
        int extra = 0;
        for (;;) {
            if (peek().kind == Tok::Dot) {
                SourceLoc loc = next().loc;
                chain_step(loc, extra);
                const Token& n = expect(Tok::Ident);
                auto m = std::make_unique<Expr>();
                m->kind = ExprKind::Member;
                m->loc = n.loc;
                m->name = n.text;
                m->args.push_back(std::move(e));
                e = std::move(m);
            } else if (peek().kind == Tok::LBracket) {
                SourceLoc loc = next().loc;
                chain_step(loc, extra);
                auto ix = std::make_unique<Expr>();
                ix->kind = ExprKind::Index;
                ix->loc = loc;
                ix->args.push_back(std::move(e));
                bool saved = in_template_;
                in_template_ = false;
                ix->args.push_back(expression());
                in_template_ = saved;
                expect(Tok::RBracket);
                e = std::move(ix);
            } else {
                return e;
            }
        }
    }

    // A parenthesized expression returns the inner tree directly, with in_template_ cleared inside
    // the parentheses. For identifiers, a template list is read only after a type-generator name.
    // So 'vec3<f32>(1.0)' becomes one Call carrying the name, the template arguments and the
    // arguments, while 'x < y' stays a comparison.
    ExprPtr primary() {
        const Token& t = peek();
        auto e = std::make_unique<Expr>();
        e->loc = t.loc;
        switch (t.kind) {
            case Tok::IntLit:
                e->kind = ExprKind::IntLit;
                e->int_value = t.int_value;
                e->suffix = t.suffix;
                next();
                return e;
            case Tok::FloatLit:
                e->kind = ExprKind::FloatLit;
                e->float_value = t.float_value;
                e->suffix = t.suffix;
                next();
                return e;
            case Tok::LParen: {
                next();
                bool saved = in_template_;
                in_template_ = false;
                ExprPtr inner = expression();
                in_template_ = saved;
                expect(Tok::RParen);
                return inner;
            }
            case Tok::Ident: break;
            default: unexpected("an expression");
        }
        // true and false are reserved words, so they must be recognized before the keyword check
        // below.
        if (t.text == "true" || t.text == "false") {
            e->kind = ExprKind::BoolLit;
            e->bool_value = t.text == "true";
            next();
            return e;
        }
        if (is_keyword(t.text)) fail(t.loc, "expected an expression, found '" + std::string(t.text) + "'");
        e->kind = ExprKind::Ident;
        e->name = t.text;
        next();
        if (peek().kind == Tok::Less && is_type_generator(e->name)) template_list(*e);
        if (peek().kind == Tok::LParen) {
            next();
            e->kind = ExprKind::Call;
            bool saved = in_template_;
            in_template_ = false;
            while (peek().kind != Tok::RParen) {
                e->args.push_back(expression());
                if (!accept(Tok::Comma)) break;
            }
            in_template_ = saved;
            expect(Tok::RParen);
        }
        return e;
    }

    // Not const, because expect_template_close rewrites tokens in place.
    std::vector<Token> toks_;
    // Index of the current token; next() never moves it past the final End.
    std::size_t pos_ = 0;
    // Current recursion depth, raised and lowered by DepthGuard and checked against kMaxDepth.
    int depth_ = 0;
    // True while parsing template arguments. Each place that opens '(', '[' or an attribute
    // argument list saves this flag, clears it and restores it afterwards.
    bool in_template_ = false;
};

}  // namespace

// Builds one Parser per call. Tokenizing happens in its constructor, so lexical errors surface
// before any parsing starts.
Module parse(std::string_view source) { return Parser(source).run(); }

}  // namespace engine_rhi::wgsl
