#pragma once

// The walk both compilers take through a function body, and the fuel scheme
// every tier charges by, in one place. The walk goes through wabt's tree of
// constructs with a stack of its own, never by recursion: a guest's nesting
// depth must not decide how deep our own stack goes. A compiler derives from
// it (CRTP) and emits what each step needs; where the pending charge is
// settled or checked is decided here alone, so every tier charges alike.
//
// Fuel: operators add their cost to a pending charge known at compile time.
// It is taken from the fuel, a signed count, in one of two ways:
//  - settled: subtracted without a test, at joins, returns and branches that
//    cannot repeat; the count may go below zero there;
//  - checked: subtracted and tested, ending the call as out of fuel when
//    below zero. Checks come before everything observable (stores, global
//    writes, calls, bulk memory, a trap) and on every loop's back edge
//    unless each path through the body already passed one.
// Between the point where an operator-by-operator count runs out and the
// next check nothing observable happens, so the call ends with the same
// stores, host calls and outcome; a call that returns with the count below
// zero ends as out of fuel too (the caller's check or the entry's). Calls
// are checked, so even loop-free code of many calls stops in time.
//
// The walk dispatches every operator itself: it runs the guards every
// compiler shares (what a compiler does not handle throws Unsupported here)
// and takes every charge and check, then calls the derived compiler's hook
// for what is emitted. A compiler lacking a hook does not build.
//
// What a derived compiler provides (`NotTaken`, `Cost` and `Address` are
// its own types):
//   std::size_t stack_height();              the operand stack's height
//   void emit_settle(std::uint64_t n);       fuel -= n
//   void emit_check(std::uint64_t n);        fuel -= n, out of fuel below zero
//   void emit_check_dynamic(std::uint64_t n, Cost c);  the same with a cost of c more
//   void emit_depth_check();                 a trap when a call would go too deep
//   void emit_value_stack_check(std::uint64_t n);  a trap when the values of the frames
//                                            below this one and n of its own pass the bound
//   Condition take_condition();              pops an if's or br_if's operand
//   void branch_unless(Condition, NotTaken&); to not_taken when it is zero
//   void continue_at(NotTaken&);
//   void begin_loop(Target&);                at a loop's header
//   void begin_block(Target&);
//   void begin_if(Target&, Construct&, Condition, bool else_is_end);
//   void begin_else(Construct&);
//   void carry_values(Target&);              a branch's values to where t wants them
//   void take_values(Target&);               the same, popping them
//   void jump_to(Target&);
//   void set_height(std::size_t h);          drops what is above
//   void join_at(Target&);                   where branches to t arrive, its values pushed
//   void drop_target(Target&);               t is never reached
//   void push_params(Construct&);            an if's parameters, again, for its else-arm
//   void finish_body(Target&);               the function's end, reached, returns
//   void poll();                             throws when the compile is cancelled
// and one hook per operator, called once its charge is taken:
//   drop, br_table_index, br_table, ret, unreachable, call, call_indirect,
//   constant, local_get, local_set, local_tee, global_get, global_set,
//   select, load, store_address, store, numeric, memory_size, grow_cost,
//   memory_grow, bulk_cost, bulk_memory, data_drop (see `dispatch`).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <wabt/cast.h>
#include <wabt/ir.h>

#include "compile_control.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "engine_plugins/wasm.hpp"
#include "limits.hpp"
#include "module_ir.hpp"

namespace engine_plugins::wasm::jit::detail {

// Whether every call of the defined function `f` fails on entry, before
// anything is charged: its own values pass the value-stack bound. Throws
// Unsupported for a function with more locals than compiled code takes.
inline bool fails_on_entry(const wabt::Func& f) {
    if (f.GetNumParamsAndLocals() > MAX_VALUE_STACK) return true;
    if (f.GetNumLocals() > kMaxCompiledLocals) {
        throw Unsupported("a function with " + std::to_string(f.GetNumLocals()) + " locals");
    }
    return false;
}

// A bound on the values a frame of any function defined in `m` holds: its
// locals and every value its operators push, as if none were popped. With
// it the walk leaves out a test of the value stack that cannot fail: the
// frames below any frame number fewer than MAX_CALL_DEPTH.
inline std::uint64_t frame_values_bound(const wabt::Module& m) {
    std::uint64_t most = 0;
    std::vector<const wabt::ExprList*> lists;
    for (std::size_t i = m.num_func_imports; i < m.funcs.size(); ++i) {
        const wabt::Func& f = *m.funcs[i];
        std::uint64_t n = f.GetNumParamsAndLocals();
        lists.assign(1, &f.exprs);
        while (!lists.empty()) {
            const wabt::ExprList* l = lists.back();
            lists.pop_back();
            for (const wabt::Expr& e : *l) {
                n += 1;
                const wabt::Block* b = nullptr;
                switch (e.type()) {
                    case wabt::ExprType::Block: b = &wabt::cast<wabt::BlockExpr>(&e)->block; break;
                    case wabt::ExprType::Loop: b = &wabt::cast<wabt::LoopExpr>(&e)->block; break;
                    case wabt::ExprType::If:
                        b = &wabt::cast<wabt::IfExpr>(&e)->true_;
                        lists.push_back(&wabt::cast<wabt::IfExpr>(&e)->false_);
                        break;
                    case wabt::ExprType::Call: {
                        const wabt::Index callee = wabt::cast<wabt::CallExpr>(&e)->var.index();
                        if (callee < m.funcs.size()) n += m.funcs[callee]->GetNumResults();
                        break;
                    }
                    case wabt::ExprType::CallIndirect: {
                        // An unknown type fails the compile at the call.
                        const wabt::Index t = m.GetFuncTypeIndex(wabt::cast<wabt::CallIndirectExpr>(&e)->decl);
                        if (const wabt::FuncType* ft = m.GetFuncType(wabt::Var(t, wabt::Location()))) {
                            n += ft->GetNumResults();
                        }
                        break;
                    }
                    default: break;
                }
                if (b) {
                    const wabt::FuncSignature& sig = block_signature(m, b->decl);
                    n += sig.GetNumParams() + sig.GetNumResults();
                    lists.push_back(&b->exprs);
                }
            }
        }
        most = std::max(most, n);
    }
    return most;
}

// Throws Unsupported for an imported function compiled code cannot call.
inline void check_host_import(const wabt::Func& f) {
    if (f.GetNumParams() > MAX_HOST_PARAMS) throw Unsupported("a host function with too many parameters");
    if (f.GetNumResults() > 1) throw Unsupported("host functions with several results");
    auto fits = [](wabt::Type t) { return t == wabt::Type::I32 || t == wabt::Type::F32; };
    for (wabt::Index k = 0; k < f.GetNumParams(); ++k) {
        if (!fits(f.GetParamType(k))) throw Unsupported("host functions beyond i32 and f32");
    }
    if (f.GetNumResults() == 1 && !fits(f.GetResultType(0))) throw Unsupported("host functions beyond i32 and f32");
}

template <class Derived, class TargetData, class ElseData>
class StructuredWalk {
public:
    // Where a branch goes: a block's end or a loop's header.
    struct Target {
        TargetData data;
        bool is_loop = false;
        std::size_t arity = 0;   // values a branch to it carries
        std::size_t height = 0;  // the operand stack below them
        std::vector<wabt::Type> types;
        bool reached = false;
        // A loop's start in the numbering of checks; for a block, the oldest
        // last check over the branches that reach its end.
        std::uint64_t header_seq = 0;
        std::uint64_t min_check = UINT64_MAX;
    };
    // A construct being translated, with where its list stands.
    struct Construct {
        enum Kind : std::uint8_t { Body, Block, Loop, Then, Else };
        Construct(Kind k, const wabt::ExprList* l) : kind(k), list(l), next(l->begin()) {}
        Kind kind;
        const wabt::ExprList* list;
        wabt::ExprList::const_iterator next;
        // An if's: where its else-arm starts and what it starts with.
        const wabt::IfExpr* if_expr = nullptr;
        ElseData else_data{};
        std::vector<wabt::Type> param_types;
        std::uint64_t carried = 0;
        std::uint64_t checked_before = 0;
        bool has_else = false;
        bool implicit_else = false;
    };

protected:
    // `frame_bound`: frame_values_bound of the module.
    StructuredWalk(const wabt::Module& m, const wabt::Func& f, bool metered, std::uint64_t frame_bound)
        : m_(m), func_(f), metered_(metered), frame_bound_(frame_bound) {}
    Derived& d() { return static_cast<Derived&>(*this); }
    [[noreturn]] static void unsupported(const std::string& what) { throw Unsupported(what); }

    // --- fuel -----------------------------------------------------------
    void charge(std::uint64_t units) {
        if (metered_) pending_ += units;
    }
    void settle() {
        if (!metered_ || pending_ == 0) return;
        d().emit_settle(pending_);
        pending_ = 0;
    }
    void check() {
        if (!metered_) return;
        last_check_ = ++check_seq_;
        d().emit_check(pending_);
        pending_ = 0;
    }
    // A check of the pending charge plus a cost known only at run time.
    template <class Cost>
    void check_dynamic(Cost cost) {
        if (!metered_) return;
        last_check_ = ++check_seq_;
        d().emit_check_dynamic(pending_, cost);
        pending_ = 0;
    }
    // Before a branch to `t`: a loop's back edge checks unless every path
    // since the loop's start did; any other branch settles.
    void take_charge_for(const Target& t) {
        if (t.is_loop && last_check_ <= t.header_seq) {
            check();
        } else {
            settle();
        }
    }
    // Before a call of a function defined in the module, what the
    // interpreter tests at every such call, with the charge before it: the
    // depth, and the values of every frame, this one's operands included;
    // then the call's own unit, checked.
    void enter_call() {
        d().emit_depth_check();
        value_stack_check(func_.GetNumParamsAndLocals() + d().stack_height());
        charge(1);
        check();
    }
    // The test that the frames below and n values of this one stay within
    // the bound, unless they cannot pass it.
    void value_stack_check(std::uint64_t n) {
        if ((MAX_CALL_DEPTH - 1) * frame_bound_ + n > MAX_VALUE_STACK) d().emit_value_stack_check(n);
    }

    // --- the walk -------------------------------------------------------
    Target& target_at(wabt::Index depth) {
        if (depth >= targets_.size()) unsupported("a branch depth out of range");
        return targets_[targets_.size() - 1 - depth];
    }

    // Translates the function's body, whose end is `end`: its results.
    void walk(Target end) {
        // Entering past the value-stack bound fails before anything is charged.
        const std::uint64_t nlocals = func_.GetNumLocals();
        if (nlocals > 0) value_stack_check(func_.GetNumParamsAndLocals());
        charge(fuel_for_locals(nlocals));
        const wabt::ExprList& body = func_.exprs;
        targets_.push_back(std::move(end));
        constructs_.push_back(Construct(Construct::Body, &body));
        std::uint64_t since_poll = 0;
        while (!constructs_.empty()) {
            Construct& c = constructs_.back();
            // The rest of a list after a branch, a return or a trap cannot run.
            if (!reachable_ || c.next == c.list->end()) {
                close_construct();
                continue;
            }
            const wabt::Expr& e = *c.next++;
            if (++since_poll == 1024) {
                since_poll = 0;
                d().poll();
            }
            switch (e.type()) {
                case wabt::ExprType::Block: open_block(wabt::cast<wabt::BlockExpr>(&e)->block, false); break;
                case wabt::ExprType::Loop: open_block(wabt::cast<wabt::LoopExpr>(&e)->block, true); break;
                case wabt::ExprType::If: open_if(*wabt::cast<wabt::IfExpr>(&e)); break;
                default: dispatch(e); break;
            }
        }
    }

    void branch_to(wabt::Index depth) {
        Target& t = target_at(depth);
        d().carry_values(t);
        if (!t.is_loop) {
            t.reached = true;
            t.min_check = std::min(t.min_check, last_check_);
        }
        d().jump_to(t);
    }

    // Running off the end of `t`'s construct with its results on the stack.
    void fall_to_end(Target& t) {
        d().take_values(t);
        t.reached = true;
        t.min_check = std::min(t.min_check, last_check_);
        settle();
        d().jump_to(t);
    }

    // The operators that branch, with the charge each takes.
    void gen_br(wabt::Index depth) {
        charge(1);
        take_charge_for(target_at(depth));
        branch_to(depth);
        reachable_ = false;
    }
    template <class NotTaken>
    void gen_br_if(wabt::Index depth, NotTaken& not_taken) {
        auto cond = d().take_condition();
        charge(1);
        d().branch_unless(cond, not_taken);
        // The charge so far follows both edges: the taken one takes it with
        // the branch's own unit before leaving, the other carries it on into
        // the code that follows (nothing observable comes between).
        const std::uint64_t carried = pending_;
        const std::uint64_t checked_before = last_check_;
        charge(FUEL_BRANCH_TAKEN);
        take_charge_for(target_at(depth));
        branch_to(depth);
        d().continue_at(not_taken);
        pending_ = carried;
        last_check_ = checked_before;
    }
    // The charge of a br_table, taken once for every edge: checked when any
    // edge repeats a loop.
    void charge_br_table(const wabt::BrTableExpr& bt) {
        charge(FUEL_BR_TABLE);
        bool repeats = target_at(bt.default_target.index()).is_loop;
        for (const auto& t : bt.targets) repeats = repeats || target_at(t.index()).is_loop;
        if (repeats) {
            check();
        } else {
            settle();
        }
    }

    const wabt::Module& m_;
    const wabt::Func& func_;
    bool metered_;
    std::uint64_t frame_bound_;
    bool reachable_ = true;
    std::uint64_t pending_ = 0;
    // Checks are numbered in the order they are emitted; `last_check_` is the
    // number of the latest one on every path to the current point (0: none).
    std::uint64_t check_seq_ = 0;
    std::uint64_t last_check_ = 0;
    std::vector<Target> targets_;
    std::vector<Construct> constructs_;


private:
    // --- every other operator ----------------------------------------------
    void dispatch(const wabt::Expr& e) {
        using wabt::cast;
        using wabt::ExprType;
        switch (e.type()) {
            case ExprType::Nop: return;
            case ExprType::Drop: return d().drop();
            case ExprType::Br: return gen_br(cast<wabt::BrExpr>(&e)->var.index());
            case ExprType::BrIf: {
                typename Derived::NotTaken not_taken{};
                return gen_br_if(cast<wabt::BrIfExpr>(&e)->var.index(), not_taken);
            }
            case ExprType::BrTable: {
                const auto& bt = *cast<wabt::BrTableExpr>(&e);
                auto index = d().br_table_index();
                charge_br_table(bt);
                d().br_table(bt, index);
                reachable_ = false;
                return;
            }
            case ExprType::Return:
                if (d().stack_height() < func_.GetNumResults()) unsupported("operand stack underflow at a return");
                charge(1);
                settle();
                d().ret();
                reachable_ = false;
                return;
            case ExprType::Unreachable:
                charge(1);
                check();
                d().unreachable();
                reachable_ = false;
                return;
            case ExprType::Call: return call(cast<wabt::CallExpr>(&e)->var.index());
            case ExprType::CallIndirect: return call_indirect(*cast<wabt::CallIndirectExpr>(&e));
            case ExprType::Const: return constant(cast<wabt::ConstExpr>(&e)->const_);
            case ExprType::LocalGet:
                charge(1);
                return d().local_get(local_index(cast<wabt::LocalGetExpr>(&e)->var));
            case ExprType::LocalSet:
                charge(1);
                return d().local_set(local_index(cast<wabt::LocalSetExpr>(&e)->var));
            case ExprType::LocalTee:
                charge(1);
                return d().local_tee(local_index(cast<wabt::LocalTeeExpr>(&e)->var));
            case ExprType::GlobalGet:
                charge(1);
                return d().global_get(global_index(cast<wabt::GlobalGetExpr>(&e)->var));
            case ExprType::GlobalSet: {
                const wabt::Index g = global_index(cast<wabt::GlobalSetExpr>(&e)->var);
                charge(1);
                check();
                return d().global_set(g);
            }
            case ExprType::Select:
                if (d().stack_height() < 3) unsupported("operand stack underflow at a select");
                charge(1);
                return d().select();
            case ExprType::Load: {
                const auto& l = *cast<wabt::LoadExpr>(&e);
                memory_access(l.offset);
                charge(1);
                return d().load(l);
            }
            case ExprType::Store: {
                const auto& s = *cast<wabt::StoreExpr>(&e);
                memory_access(s.offset);
                if (d().stack_height() < 2) unsupported("operand stack underflow at a store");
                charge(1);
                // The bounds first (a trap takes the charge), then the check
                // before the store is seen.
                auto at = d().store_address(s);
                check();
                return d().store(s, at);
            }
            case ExprType::Binary: return numeric(e.type(), cast<wabt::BinaryExpr>(&e)->opcode);
            case ExprType::Compare: return numeric(e.type(), cast<wabt::CompareExpr>(&e)->opcode);
            case ExprType::Unary: return numeric(e.type(), cast<wabt::UnaryExpr>(&e)->opcode);
            case ExprType::Convert: return numeric(e.type(), cast<wabt::ConvertExpr>(&e)->opcode);
            case ExprType::MemorySize:
                if (m_.memories.empty()) unsupported("memory.size without a memory");
                charge(1);
                return d().memory_size();
            case ExprType::MemoryGrow:
                if (m_.memories.empty()) unsupported("memory.grow without a memory");
                if (d().stack_height() < 1) unsupported("operand stack underflow at memory.grow");
                // One unit, and the pages the memory may grow by.
                check_dynamic(d().grow_cost());
                return d().memory_grow();
            case ExprType::MemoryFill:
            case ExprType::MemoryCopy:
            case ExprType::MemoryInit:
                if (m_.memories.empty()) unsupported("bulk memory without a memory");
                if (d().stack_height() < 3) unsupported("operand stack underflow at a bulk operator");
                // One unit, and the bytes it may touch.
                check_dynamic(d().bulk_cost());
                return d().bulk_memory(e);
            case ExprType::DataDrop:
                charge(1);
                check();
                return d().data_drop(cast<wabt::DataDropExpr>(&e)->var.index());
            default: unsupported(std::string("the operator kind ") + wabt::GetExprTypeName(e.type()));
        }
    }

    void call(wabt::Index func) {
        if (func >= m_.funcs.size()) unsupported("a call to a function out of range");
        const wabt::FuncSignature& sig = m_.funcs[func]->decl.sig;
        if (d().stack_height() < sig.param_types.size()) unsupported("operand stack underflow at a call");
        if (func < m_.num_func_imports) {
            // A host function adds no frame: the interpreter tests neither.
            charge(1);
            check();
        } else {
            enter_call();
        }
        d().call(func, sig);
    }

    void call_indirect(const wabt::CallIndirectExpr& e) {
        const wabt::Index type_index = m_.GetFuncTypeIndex(e.decl);
        if (type_index >= m_.types.size()) unsupported("call_indirect with an unknown type");
        const wabt::FuncType* ft = m_.GetFuncType(wabt::Var(type_index, wabt::Location()));
        if (!ft) unsupported("call_indirect with an unknown type");
        if (e.table.index() >= m_.tables.size()) unsupported("call_indirect through a missing table");
        if (d().stack_height() < ft->sig.param_types.size() + 1) unsupported("operand stack underflow at a call");
        // The call's depth and fuel come first, then the table checks.
        enter_call();
        d().call_indirect(e, ft->sig, type_index);
    }

    void constant(const wabt::Const& c) {
        charge(1);
        switch (static_cast<wabt::Type::Enum>(c.type())) {
            case wabt::Type::I32: return d().constant(wabt::Type::I32, c.u32());
            case wabt::Type::I64: return d().constant(wabt::Type::I64, c.u64());
            case wabt::Type::F32: return d().constant(wabt::Type::F32, c.f32_bits());
            case wabt::Type::F64: return d().constant(wabt::Type::F64, c.f64_bits());
            default: unsupported("constants of this type");
        }
    }

    // Every numeric operator costs one unit.
    void numeric(wabt::ExprType kind, wabt::Opcode op) {
        charge(1);
        d().numeric(kind, op);
    }

    wabt::Index local_index(const wabt::Var& v) const {
        if (v.index() >= func_.GetNumParamsAndLocals()) unsupported("a local index out of range");
        return v.index();
    }
    wabt::Index global_index(const wabt::Var& v) const {
        if (v.index() >= m_.globals.size()) unsupported("a global out of range");
        return v.index();
    }
    void memory_access(std::uint64_t offset) const {
        if (m_.memories.empty()) unsupported("memory access without a memory");
        if (offset > 0xFFFFFFFFull) unsupported("64-bit memory offsets");
    }

    void open_block(const wabt::Block& b, bool is_loop) {
        const wabt::FuncSignature& sig = block_signature(m_, b.decl);
        const std::size_t np = sig.param_types.size();
        if (d().stack_height() < np) unsupported("operand stack underflow at a block");
        Target t;
        t.is_loop = is_loop;
        t.arity = is_loop ? np : sig.result_types.size();
        t.height = d().stack_height() - np;
        t.types = is_loop ? sig.param_types : sig.result_types;
        if (is_loop) {
            settle();
            t.header_seq = ++check_seq_;
            d().begin_loop(t);
            targets_.push_back(std::move(t));
            constructs_.push_back(Construct(Construct::Loop, &b.exprs));
            return;
        }
        d().begin_block(t);
        targets_.push_back(std::move(t));
        constructs_.push_back(Construct(Construct::Block, &b.exprs));
    }

    void open_if(const wabt::IfExpr& e) {
        const wabt::FuncSignature& sig = block_signature(m_, e.true_.decl);
        const std::size_t np = sig.param_types.size();
        auto cond = d().take_condition();
        if (d().stack_height() < np) unsupported("operand stack underflow at an if");
        charge(1);
        Target t;
        t.arity = sig.result_types.size();
        t.height = d().stack_height() - np;
        t.types = sig.result_types;
        Construct c(Construct::Then, &e.true_.exprs);
        c.if_expr = &e;
        c.param_types = sig.param_types;
        c.has_else = !e.false_.empty();
        // Without an else-arm, the parameters pass through as the results.
        c.implicit_else = !c.has_else && t.arity > 0;
        const bool else_is_end = !c.has_else && !c.implicit_else;
        // With an else-arm both arms carry the charge so far; without one,
        // the false edge joins at the end, so it is taken here.
        if (else_is_end) {
            t.reached = true;
            settle();
            t.min_check = last_check_;
        }
        c.carried = pending_;
        c.checked_before = last_check_;
        d().begin_if(t, c, cond, else_is_end);
        targets_.push_back(std::move(t));
        constructs_.push_back(std::move(c));
    }

    void close_construct() {
        Construct c = std::move(constructs_.back());
        constructs_.pop_back();
        switch (c.kind) {
            case Construct::Body: {
                Target& t = targets_.back();
                if (reachable_) fall_to_end(t);
                if (t.reached) {
                    // The function's end performs its return.
                    d().join_at(t);
                    charge(1);
                    settle();
                    d().finish_body(t);
                } else {
                    d().drop_target(t);
                }
                targets_.pop_back();
                return;
            }
            case Construct::Loop: {
                // Running off a loop's end continues where it is.
                const std::size_t h = targets_.back().height;
                targets_.pop_back();
                if (!reachable_) d().set_height(h);
                return;
            }
            case Construct::Then: {
                // The jump over the else-arm.
                if (reachable_ && c.has_else) charge(1);
                if (reachable_) fall_to_end(targets_.back());
                d().set_height(targets_.back().height);
                d().push_params(c);
                if (c.has_else || c.implicit_else) {
                    reachable_ = true;
                    pending_ = c.carried;
                    last_check_ = c.checked_before;
                    d().begin_else(c);
                    constructs_.push_back(Construct(Construct::Else, &c.if_expr->false_));
                    return;
                }
                reachable_ = false;
                break;
            }
            case Construct::Block:
            case Construct::Else: break;
        }
        Target done = std::move(targets_.back());
        targets_.pop_back();
        if (reachable_) fall_to_end(done);
        d().set_height(done.height);
        if (done.reached) {
            d().join_at(done);
            last_check_ = done.min_check;
            reachable_ = true;
        } else {
            d().drop_target(done);
            reachable_ = false;
        }
    }
};

}  // namespace engine_plugins::wasm::jit::detail
