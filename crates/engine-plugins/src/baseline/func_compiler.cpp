// The baseline compiler's translation of a function body: structured
// control, calls, memory and the fuel scheme. The numeric operators are in
// numeric_ops.cpp.

#include "func_compiler.hpp"

#include <algorithm>

#include <wabt/cast.h>

#include "../llvm_engine/jit_runtime.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "runtime_calls.hpp"

namespace engine_plugins::wasm::baseline {

namespace {

using wabt::ExprType;
using jit::detail::TrapCode;
namespace d = jit::detail;

[[noreturn]] void unsupported(const std::string& what) { throw d::Unsupported(what); }

const wabt::FuncSignature& block_sig(const wabt::Module& m, const wabt::BlockDeclaration& decl) {
    if (decl.has_func_type) {
        const wabt::FuncType* ft = m.GetFuncType(decl.type_var);
        if (!ft) unsupported("a block type that names no type");
        return ft->sig;
    }
    return decl.sig;
}

bool is_wide(wabt::Type t) { return t == wabt::Type::I64 || t == wabt::Type::F64; }

}  // namespace

FuncCompiler::FuncCompiler(Assembler& a, const wabt::Module& m, const wabt::Func& f, bool metered,
                           ModuleLayout& layout, const jit::detail::CompileControl* control)
    : a_(a), m_(m), f_(f), metered_(metered), layout_(layout), control_(control) {
    nparams_ = f.GetNumParams();
    nlocals_ = f.GetNumLocals();
    total_locals_ = nparams_ + nlocals_;
    for (std::uint32_t i = 0; i < total_locals_; ++i) {
        const wabt::Type t = f.GetLocalType(i);
        if (t != wabt::Type::I32 && t != wabt::Type::I64 && t != wabt::Type::F32 && t != wabt::Type::F64) {
            unsupported(std::string("values of type ") + t.GetName());
        }
    }
}

void FuncCompiler::pop(std::size_t n) {
    if (height_ < n) unsupported("operand stack underflow");
    height_ -= n;
}

// --- fuel -------------------------------------------------------------------

void FuncCompiler::settle() {
    if (!metered_ || pending_ == 0) return;
    if (pending_ > INT32_MAX) unsupported("a charge too large for one region");
    a_.alu_imm(Alu::Sub, R14, static_cast<std::int32_t>(pending_), true);
    pending_ = 0;
}

void FuncCompiler::check(bool extra) {
    if (!metered_) return;
    last_check_ = ++check_seq_;
    if (pending_ > INT32_MAX) unsupported("a charge too large for one region");
    if (extra) {
        if (pending_) a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(pending_), true);
        a_.alu(Alu::Sub, R14, RAX, true);
    } else if (pending_) {
        a_.alu_imm(Alu::Sub, R14, static_cast<std::int32_t>(pending_), true);
    } else {
        // Settled charges may have taken the count below zero already.
        a_.test(R14, R14, true);
    }
    pending_ = 0;
    out_of_fuel_used_ = true;
    a_.jcc(kSign, label(out_of_fuel_));
}

void FuncCompiler::take_charge_for(const Target& t) {
    if (t.is_loop && last_check_ <= t.header_seq) {
        check();
    } else {
        settle();
    }
}

void FuncCompiler::enter_call() {
    a_.alu_imm(Alu::Cmp, RBX, static_cast<std::int32_t>(MAX_CALL_DEPTH), true);
    trap_if(kAboveEqual, d::kStackExhausted);
    charge(1);
    check();
}

// --- traps ----------------------------------------------------------------------

void FuncCompiler::trap_if(Cond c, TrapCode code, TrapArgs args, std::uint32_t size) {
    const std::uint64_t pending = metered_ ? pending_ : 0;
    const auto key = std::make_tuple(static_cast<int>(code), pending, static_cast<int>(args), size);
    auto it = stub_index_.find(key);
    if (it == stub_index_.end()) {
        const std::size_t l = new_label();
        stubs_.push_back(TrapStub{l, code, pending, args, size});
        it = stub_index_.emplace(key, stubs_.size() - 1).first;
    }
    a_.jcc(c, label(stubs_[it->second].label));
}

void FuncCompiler::call_helper(const void* fn) {
    a_.mov_imm(RAX, reinterpret_cast<std::uint64_t>(fn));
    a_.call(RAX);
}

void FuncCompiler::trap_now(TrapCode code) {
    a_.mov(RDI, R12);
    a_.mov_imm(RSI, static_cast<std::uint32_t>(code));
    a_.alu(Alu::Xor, RDX, RDX, false);
    a_.alu(Alu::Xor, RCX, RCX, false);
    a_.alu(Alu::Xor, R8, R8, false);
    call_helper(reinterpret_cast<const void*>(&qv_jit_trap));
}

void FuncCompiler::emit_stubs() {
    for (const TrapStub& s : stubs_) {
        a_.bind(label(s.label));
        if (s.args == TrapArgs::MemoryAccess) {
            a_.mov(R8, R15);
            a_.mov_imm(RCX, s.size);
            a_.mov(RDX, RAX);
            a_.mov(RDI, R12);
            a_.mov_imm(RSI, static_cast<std::uint32_t>(s.code));
        }
        if (metered_) {
            // The trap takes the charge pending at its site, or ends the call
            // as out of fuel when it cannot.
            if (s.pending) {
                a_.alu_imm(Alu::Sub, R14, static_cast<std::int32_t>(s.pending), true);
            } else {
                a_.test(R14, R14, true);
            }
            out_of_fuel_used_ = true;
            a_.jcc(kSign, label(out_of_fuel_));
            sync_fuel_out();
        }
        if (s.args == TrapArgs::MemoryAccess) {
            call_helper(reinterpret_cast<const void*>(&qv_jit_trap));
        } else {
            trap_now(s.code);
        }
    }
    if (out_of_fuel_used_) {
        a_.bind(label(out_of_fuel_));
        a_.mov_imm(at(R12, 16), 0, true);
        trap_now(d::kOutOfFuel);
    }
}

// --- function -------------------------------------------------------------------

void FuncCompiler::compile() {
    exit_ = new_label();
    out_of_fuel_ = new_label();
    a_.push(RBP);
    a_.mov(RBP, RSP);
    // sub rsp, frame: the size is known once the body is.
    a_.alu_imm(Alu::Sub, RSP, 0x7FFFFFFF, true);
    frame_field_ = static_cast<std::uint32_t>(a_.size() - 4);
    a_.mov(at(RBP, -8), RDI);
    a_.lea(RAX, at(RSI, -static_cast<std::int32_t>(nparams_)));
    a_.mov(at(RBP, -16), RAX);
    for (std::uint32_t k = 0; k < nparams_; ++k) {
        a_.mov(RAX, at(RDI, 8 * static_cast<std::int32_t>(k)));
        a_.mov(local(k), RAX);
    }
    if (nlocals_ > 0) {
        if (nlocals_ <= 8) {
            for (std::uint32_t k = nparams_; k < total_locals_; ++k) a_.mov_imm(local(k), 0, true);
        } else {
            a_.lea(RDI, local(total_locals_ - 1));
            a_.mov_imm(RCX, nlocals_);
            a_.alu(Alu::Xor, RAX, RAX, false);
            a_.rep_stosq();
        }
        // Entering past the value-stack bound fails before anything is charged.
        a_.lea(RAX, at(RSI, static_cast<std::int32_t>(nlocals_)));
        a_.mov_imm(RCX, MAX_VALUE_STACK);
        a_.alu(Alu::Cmp, RAX, RCX, true);
        trap_if(kAbove, d::kStackExhausted);
    }
    charge(fuel_for_locals(nlocals_));

    const std::size_t body = new_label();
    targets_.push_back(Target{body, false, f_.decl.sig.result_types.size(), 0});
    translate();

    a_.bind(label(exit_));
    if (exit_reached_) {
        a_.mov(RCX, at(RBP, -8));
        for (std::size_t k = 0; k < f_.decl.sig.result_types.size(); ++k) {
            a_.mov(RAX, slot(k));
            a_.mov(at(RCX, 8 * static_cast<std::int32_t>(k)), RAX);
        }
        a_.mov(RSP, RBP);
        a_.pop(RBP);
        a_.ret();
    }
    emit_stubs();
    frame_ = (24 + 8ull * total_locals_ + kHostScratch + 8ull * max_height_ + 15) & ~15ull;
    if (frame_ > INT32_MAX) unsupported("a frame too large");
    a_.patch_u32(frame_field_, static_cast<std::uint32_t>(frame_));
}

// --- control ---------------------------------------------------------------------

FuncCompiler::Target& FuncCompiler::target_at(wabt::Index depth) {
    if (depth >= targets_.size()) unsupported("a branch depth out of range");
    return targets_[targets_.size() - 1 - depth];
}

void FuncCompiler::move_values(std::size_t n, std::size_t to) {
    if (height_ < n) unsupported("operand stack underflow at a branch");
    const std::size_t from = height_ - n;
    if (from == to) return;
    for (std::size_t i = 0; i < n; ++i) {
        a_.mov(RAX, slot(from + i));
        a_.mov(slot(to + i), RAX);
    }
}

void FuncCompiler::jump_to_bound_or_drop(std::size_t l) {
    trailing_jump_at_ = a_.size();
    a_.jmp(label(l));
    trailing_jump_label_ = l;
}

void FuncCompiler::branch_to(wabt::Index depth) {
    Target& t = target_at(depth);
    move_values(t.arity, t.height);
    if (!t.is_loop) {
        t.reached = true;
        t.min_check = std::min(t.min_check, last_check_);
    }
    jump_to_bound_or_drop(t.label);
}

void FuncCompiler::fall_to_end(Target& t) {
    move_values(t.arity, t.height);
    pop(t.arity);
    t.reached = true;
    t.min_check = std::min(t.min_check, last_check_);
    settle();
    jump_to_bound_or_drop(t.label);
}

void FuncCompiler::end_target(Target& t) {
    if (reachable_) fall_to_end(t);
    height_ = t.height;
    if (t.reached) {
        // A jump to here just before here goes.
        if (trailing_jump_label_ == t.label && trailing_jump_at_ + 5 == a_.size()) {
            Label& l = label(t.label);
            if (!l.fixups.empty() && l.fixups.back() == trailing_jump_at_ + 1) {
                l.fixups.pop_back();
                a_.code().resize(trailing_jump_at_);
            }
        }
        a_.bind(label(t.label));
        last_check_ = t.min_check;
        height_ += t.arity;
        if (height_ > max_height_) max_height_ = height_;
        reachable_ = true;
    } else {
        reachable_ = false;
    }
    trailing_jump_label_ = SIZE_MAX;
}

void FuncCompiler::translate() {
    constructs_.push_back(Construct(Construct::Body, &f_.exprs));
    std::uint64_t since_poll = 0;
    while (!constructs_.empty()) {
        Construct& c = constructs_.back();
        if (!reachable_ || c.next == c.list->end()) {
            close_construct();
            continue;
        }
        const wabt::Expr& e = *c.next++;
        if (++since_poll == 1024) {
            since_poll = 0;
            if (control_ && control_->cancelled.load(std::memory_order_relaxed)) throw d::Cancelled();
        }
        trailing_jump_label_ = SIZE_MAX;
        switch (e.type()) {
            case ExprType::Block: open_block(wabt::cast<wabt::BlockExpr>(&e)->block, false); break;
            case ExprType::Loop: open_block(wabt::cast<wabt::LoopExpr>(&e)->block, true); break;
            case ExprType::If: open_if(*wabt::cast<wabt::IfExpr>(&e)); break;
            default: gen(e); break;
        }
    }
}

void FuncCompiler::close_construct() {
    Construct c = constructs_.back();
    constructs_.pop_back();
    switch (c.kind) {
        case Construct::Body: finish_body(); return;
        case Construct::Loop: {
            const std::size_t h = targets_.back().height;
            targets_.pop_back();
            if (!reachable_) height_ = h;
            return;
        }
        case Construct::Then: {
            if (reachable_ && c.has_else) charge(1);  // the jump over the else-arm
            if (reachable_) fall_to_end(targets_.back());
            height_ = targets_.back().height + c.param_count;
            if (c.has_else || c.implicit_else) {
                reachable_ = true;
                pending_ = c.carried;
                last_check_ = c.checked_before;
                a_.bind(label(c.else_label));
                trailing_jump_label_ = SIZE_MAX;
                constructs_.push_back(Construct(Construct::Else, &c.if_expr->false_));
                return;
            }
            reachable_ = false;
            break;
        }
        case Construct::Block:
        case Construct::Else: break;
    }
    Target done = targets_.back();
    targets_.pop_back();
    end_target(done);
}

void FuncCompiler::finish_body() {
    Target& t = targets_.back();
    if (reachable_) fall_to_end(t);
    if (t.reached) {
        // The function's end performs its return: its results are already
        // in the first slots.
        if (trailing_jump_label_ == t.label && trailing_jump_at_ + 5 == a_.size()) {
            Label& l = label(t.label);
            if (!l.fixups.empty() && l.fixups.back() == trailing_jump_at_ + 1) {
                l.fixups.pop_back();
                a_.code().resize(trailing_jump_at_);
            }
        }
        a_.bind(label(t.label));
        charge(1);
        settle();
        jump_to_bound_or_drop(exit_);
        exit_reached_ = true;
        // The exit follows at once.
        if (label(exit_).fixups.back() == trailing_jump_at_ + 1) {
            label(exit_).fixups.pop_back();
            a_.code().resize(trailing_jump_at_);
        }
    }
    targets_.pop_back();
}

void FuncCompiler::open_block(const wabt::Block& b, bool is_loop) {
    const wabt::FuncSignature& sig = block_sig(m_, b.decl);
    const std::size_t np = sig.param_types.size();
    if (height_ < np) unsupported("operand stack underflow at a block");
    Target t{new_label(), is_loop, is_loop ? np : sig.result_types.size(), height_ - np};
    if (is_loop) {
        settle();
        t.header_seq = ++check_seq_;
        a_.bind(label(t.label));
        targets_.push_back(t);
        constructs_.push_back(Construct(Construct::Loop, &b.exprs));
        return;
    }
    targets_.push_back(t);
    constructs_.push_back(Construct(Construct::Block, &b.exprs));
}

void FuncCompiler::open_if(const wabt::IfExpr& e) {
    const wabt::FuncSignature& sig = block_sig(m_, e.true_.decl);
    const std::size_t np = sig.param_types.size();
    pop();
    const std::size_t cond = height_;
    if (height_ < np) unsupported("operand stack underflow at an if");
    charge(1);
    Target t{new_label(), false, sig.result_types.size(), height_ - np};
    Construct c(Construct::Then, &e.true_.exprs);
    c.if_expr = &e;
    c.param_count = np;
    c.has_else = !e.false_.empty();
    c.implicit_else = !c.has_else && t.arity > 0;
    const bool else_is_end = !c.has_else && !c.implicit_else;
    if (else_is_end) {
        t.reached = true;
        settle();
        t.min_check = last_check_;
        c.else_label = t.label;
    } else {
        c.else_label = new_label();
    }
    c.carried = pending_;
    c.checked_before = last_check_;
    a_.alu_imm(Alu::Cmp, slot(cond), 0, false);
    a_.jcc(kEqual, label(c.else_label));
    targets_.push_back(t);
    constructs_.push_back(c);
}

// --- calls ----------------------------------------------------------------------

void FuncCompiler::gen_call(wabt::Index func) {
    if (func >= m_.funcs.size()) unsupported("a call to a function out of range");
    const wabt::FuncSignature& sig = m_.funcs[func]->decl.sig;
    const std::size_t nargs = sig.param_types.size();
    if (height_ < nargs) unsupported("operand stack underflow at a call");
    enter_call();
    a_.lea(RDI, slot(height_ - nargs));
    a_.mov(RSI, at(RBP, -16));
    a_.alu_imm(Alu::Add, RSI, static_cast<std::int32_t>(total_locals_ + height_), true);
    a_.alu_imm(Alu::Add, RBX, 1, true);
    layout_.call_fixups.emplace_back(a_.call_rel32(), func);
    a_.alu_imm(Alu::Sub, RBX, 1, true);
    pop(nargs);
    for (std::size_t i = 0; i < sig.result_types.size(); ++i) push();
}

void FuncCompiler::gen_call_indirect(const wabt::CallIndirectExpr& e) {
    const wabt::Index type_index = m_.GetFuncTypeIndex(e.decl);
    if (type_index >= layout_.type_ids.size()) unsupported("call_indirect with an unknown type");
    const wabt::FuncType* ft = m_.GetFuncType(wabt::Var(type_index, wabt::Location()));
    const wabt::Index table = e.table.index();
    if (table >= m_.tables.size()) unsupported("call_indirect through a missing table");
    const std::size_t nargs = ft->sig.param_types.size();
    pop();
    if (height_ < nargs) unsupported("operand stack underflow at a call");
    const std::size_t index_slot = height_;
    // The call's depth and fuel come first, then the table checks.
    enter_call();
    a_.mov(RCX, at(R12, 48));
    a_.mov(RDX, at(RCX, static_cast<std::int32_t>(table * sizeof(d::TableRef)) + 8));  // size
    a_.mov(RCX, at(RCX, static_cast<std::int32_t>(table * sizeof(d::TableRef))));     // entries
    a_.mov(RAX, slot(index_slot), false);
    a_.alu(Alu::Cmp, RAX, RDX, true);
    trap_if(kAboveEqual, d::kUndefinedElement);
    a_.shift_imm(Shift::Shl, RAX, 4, true);
    a_.alu(Alu::Add, RCX, RAX, true);
    a_.mov(RAX, at(RCX, 0));
    a_.test(RAX, RAX, true);
    trap_if(kEqual, d::kUninitializedElement);
    a_.mov_imm(RDX, layout_.type_ids[type_index]);
    a_.alu(Alu::Cmp, RAX, RDX, true);
    trap_if(kNotEqual, d::kSignatureMismatch);
    a_.mov(RAX, at(RCX, 8));
    a_.lea(RDI, slot(height_ - nargs));
    a_.mov(RSI, at(RBP, -16));
    a_.alu_imm(Alu::Add, RSI, static_cast<std::int32_t>(total_locals_ + height_), true);
    a_.alu_imm(Alu::Add, RBX, 1, true);
    a_.call(RAX);
    a_.alu_imm(Alu::Sub, RBX, 1, true);
    pop(nargs);
    for (std::size_t i = 0; i < ft->sig.result_types.size(); ++i) push();
}

void FuncCompiler::gen_br_table(const wabt::BrTableExpr& bt) {
    pop();
    const std::size_t index_slot = height_;
    charge(FUEL_BR_TABLE);
    // One charge for every edge: checked when any edge repeats a loop.
    bool repeats = target_at(bt.default_target.index()).is_loop;
    for (const auto& t : bt.targets) repeats = repeats || target_at(t.index()).is_loop;
    if (repeats) {
        check();
    } else {
        settle();
    }
    // One edge per distinct depth: it moves the values and jumps.
    std::map<wabt::Index, std::size_t> edges;
    auto edge = [&](wabt::Index depth) {
        auto it = edges.find(depth);
        if (it != edges.end()) return it->second;
        const std::size_t l = new_label();
        edges[depth] = l;
        return l;
    };
    const std::size_t default_edge = edge(bt.default_target.index());
    std::vector<std::size_t> cases;
    for (const auto& t : bt.targets) cases.push_back(edge(t.index()));
    a_.mov(RAX, slot(index_slot), false);
    if (!cases.empty()) {
        a_.alu_imm(Alu::Cmp, RAX, static_cast<std::int32_t>(std::min<std::size_t>(cases.size(), INT32_MAX)), false);
    }
    if (cases.empty()) {
        a_.jmp(label(default_edge));
    } else {
        a_.jcc(kAboveEqual, label(default_edge));
        Label table;
        a_.lea_rip(RCX, table);
        // movsxd rax, dword [rcx + rax * 4]; add rax, rcx; jmp rax
        a_.load_sx32(RAX, Mem{RCX, 0, RAX, 4});
        a_.alu(Alu::Add, RAX, RCX, true);
        a_.jmp(RAX);
        a_.bind(table);
        const std::size_t first = a_.size();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            for (int k = 0; k < 4; ++k) a_.code().push_back(0);
        }
        std::vector<std::pair<std::size_t, std::size_t>> entries;  // (table entry, edge label)
        for (std::size_t i = 0; i < cases.size(); ++i) entries.emplace_back(first + 4 * i, cases[i]);
        for (auto& [depth, l] : edges) {
            a_.bind(label(l));
            branch_to(depth);
        }
        for (auto& [entry, l] : entries) {
            const auto rel = static_cast<std::int64_t>(label(l).at) - static_cast<std::int64_t>(table.at);
            a_.patch_u32(static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(static_cast<std::int32_t>(rel)));
        }
        reachable_ = false;
        trailing_jump_label_ = SIZE_MAX;
        return;
    }
    for (auto& [depth, l] : edges) {
        a_.bind(label(l));
        branch_to(depth);
    }
    reachable_ = false;
    trailing_jump_label_ = SIZE_MAX;
}

// --- memory -------------------------------------------------------------------------

void FuncCompiler::address(std::uint64_t offset, unsigned size) {
    if (m_.memories.empty()) unsupported("memory access without a memory");
    if (offset > 0xFFFFFFFFull) unsupported("64-bit memory offsets");
    a_.mov(RAX, top(), false);  // zero-extended
    if (offset > INT32_MAX) {
        a_.mov_imm(RCX, offset);
        a_.alu(Alu::Add, RAX, RCX, true);
    } else if (offset) {
        a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(offset), true);
    }
    a_.lea(RCX, at(RAX, static_cast<std::int32_t>(size)));
    a_.alu(Alu::Cmp, RCX, R15, true);
    trap_if(kAbove, d::kMemoryOutOfBounds, TrapArgs::MemoryAccess, size);
}

void FuncCompiler::gen_load(const wabt::LoadExpr& e) {
    using O = wabt::Opcode;
    const O op = e.opcode;
    charge(1);
    address(e.offset, op.GetMemorySize());
    const Mem src = at(R13, RAX);
    switch (op) {
        case O::I32Load8S: a_.load_sx8(RCX, src, false); break;
        case O::I64Load8S: a_.load_sx8(RCX, src, true); break;
        case O::I32Load8U: case O::I64Load8U: a_.load_zx8(RCX, src); break;
        case O::I32Load16S: a_.load_sx16(RCX, src, false); break;
        case O::I64Load16S: a_.load_sx16(RCX, src, true); break;
        case O::I32Load16U: case O::I64Load16U: a_.load_zx16(RCX, src); break;
        case O::I64Load32S: a_.load_sx32(RCX, src); break;
        case O::I32Load: case O::F32Load: case O::I64Load32U: a_.mov(RCX, src, false); break;
        case O::I64Load: case O::F64Load: a_.mov(RCX, src, true); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    a_.mov(top(), RCX, true);
}

void FuncCompiler::gen_store(const wabt::StoreExpr& e) {
    using O = wabt::Opcode;
    const O op = e.opcode;
    if (height_ < 2) unsupported("operand stack underflow at a store");
    pop();  // the value, in slot height_
    const std::size_t value = height_;
    charge(1);
    address(e.offset, op.GetMemorySize());
    pop();
    check();
    a_.mov(RCX, slot(value), true);
    const Mem dst = at(R13, RAX);
    switch (op) {
        case O::I32Store8: case O::I64Store8: a_.store8(dst, RCX); break;
        case O::I32Store16: case O::I64Store16: a_.store16(dst, RCX); break;
        case O::I32Store: case O::F32Store: case O::I64Store32: a_.mov(dst, RCX, false); break;
        case O::I64Store: case O::F64Store: a_.mov(dst, RCX, true); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
}

// --- one operator ---------------------------------------------------------------------

void FuncCompiler::gen(const wabt::Expr& e) {
    switch (e.type()) {
        case ExprType::Nop: break;
        case ExprType::Drop: pop(); break;
        case ExprType::Br: {
            const wabt::Index depth = wabt::cast<wabt::BrExpr>(&e)->var.index();
            charge(1);
            take_charge_for(target_at(depth));
            branch_to(depth);
            reachable_ = false;
            break;
        }
        case ExprType::BrIf: {
            pop();
            a_.alu_imm(Alu::Cmp, slot(height_), 0, false);
            charge(1);
            // The charge so far follows both edges.
            Label not_taken;
            a_.jcc(kEqual, not_taken);
            const std::uint64_t carried = pending_;
            const std::uint64_t checked_before = last_check_;
            const wabt::Index depth = wabt::cast<wabt::BrIfExpr>(&e)->var.index();
            charge(FUEL_BRANCH_TAKEN);
            take_charge_for(target_at(depth));
            branch_to(depth);
            a_.bind(not_taken);
            trailing_jump_label_ = SIZE_MAX;
            pending_ = carried;
            last_check_ = checked_before;
            break;
        }
        case ExprType::BrTable: gen_br_table(*wabt::cast<wabt::BrTableExpr>(&e)); break;
        case ExprType::Return: {
            charge(1);
            settle();
            const std::size_t n = f_.decl.sig.result_types.size();
            move_values(n, 0);
            jump_to_bound_or_drop(exit_);
            exit_reached_ = true;
            reachable_ = false;
            break;
        }
        case ExprType::Unreachable:
            charge(1);
            check();
            sync_fuel_out();
            trap_now(d::kUnreachable);
            reachable_ = false;
            break;
        case ExprType::Call: gen_call(wabt::cast<wabt::CallExpr>(&e)->var.index()); break;
        case ExprType::CallIndirect: gen_call_indirect(*wabt::cast<wabt::CallIndirectExpr>(&e)); break;
        case ExprType::Const: {
            const wabt::Const& c = wabt::cast<wabt::ConstExpr>(&e)->const_;
            charge(1);
            push();
            switch (static_cast<wabt::Type::Enum>(c.type())) {
                case wabt::Type::I32: a_.mov_imm(top(), static_cast<std::int32_t>(c.u32()), false); break;
                case wabt::Type::F32: a_.mov_imm(top(), static_cast<std::int32_t>(c.f32_bits()), false); break;
                case wabt::Type::I64:
                case wabt::Type::F64: {
                    const std::uint64_t bits = c.type() == wabt::Type::I64 ? c.u64() : c.f64_bits();
                    const auto s = static_cast<std::int64_t>(bits);
                    if (s >= INT32_MIN && s <= INT32_MAX) {
                        a_.mov_imm(top(), static_cast<std::int32_t>(s), true);
                    } else {
                        a_.mov_imm(RAX, bits);
                        a_.mov(top(), RAX, true);
                    }
                    break;
                }
                default: unsupported("constants of this type");
            }
            break;
        }
        case ExprType::LocalGet: {
            const wabt::Index i = wabt::cast<wabt::LocalGetExpr>(&e)->var.index();
            if (i >= total_locals_) unsupported("a local index out of range");
            charge(1);
            a_.mov(RAX, local(i), true);
            push();
            a_.mov(top(), RAX, true);
            break;
        }
        case ExprType::LocalSet:
        case ExprType::LocalTee: {
            const bool tee = e.type() == ExprType::LocalTee;
            const wabt::Index i =
                tee ? wabt::cast<wabt::LocalTeeExpr>(&e)->var.index() : wabt::cast<wabt::LocalSetExpr>(&e)->var.index();
            if (i >= total_locals_) unsupported("a local index out of range");
            charge(1);
            a_.mov(RAX, top(), true);
            a_.mov(local(i), RAX, true);
            if (!tee) pop();
            break;
        }
        case ExprType::GlobalGet:
        case ExprType::GlobalSet: {
            const bool get = e.type() == ExprType::GlobalGet;
            const wabt::Index idx = get ? wabt::cast<wabt::GlobalGetExpr>(&e)->var.index()
                                        : wabt::cast<wabt::GlobalSetExpr>(&e)->var.index();
            if (idx >= m_.globals.size()) unsupported("a global out of range");
            const bool wide = is_wide(m_.globals[idx]->type);
            charge(1);
            a_.mov(RCX, at(R12, 40));
            const Mem g = at(RCX, 8 * static_cast<std::int32_t>(idx));
            if (get) {
                a_.mov(RAX, g, wide);
                push();
                a_.mov(top(), RAX, true);
            } else {
                check();
                a_.mov(RAX, top(), wide);
                a_.mov(g, RAX, wide);
                pop();
            }
            break;
        }
        case ExprType::Select: {
            if (height_ < 3) unsupported("operand stack underflow at a select");
            charge(1);
            a_.mov(RAX, top(2), true);
            a_.mov(RCX, top(1), true);
            a_.alu_imm(Alu::Cmp, top(0), 0, false);
            a_.cmov(kEqual, RAX, RCX, true);
            pop(2);
            a_.mov(top(), RAX, true);
            break;
        }
        case ExprType::Load: gen_load(*wabt::cast<wabt::LoadExpr>(&e)); break;
        case ExprType::Store: gen_store(*wabt::cast<wabt::StoreExpr>(&e)); break;
        case ExprType::Binary: gen_numeric(wabt::cast<wabt::BinaryExpr>(&e)->opcode); break;
        case ExprType::Compare: gen_numeric(wabt::cast<wabt::CompareExpr>(&e)->opcode); break;
        case ExprType::Unary: gen_numeric(wabt::cast<wabt::UnaryExpr>(&e)->opcode); break;
        case ExprType::Convert: gen_numeric(wabt::cast<wabt::ConvertExpr>(&e)->opcode); break;
        case ExprType::MemorySize:
            if (m_.memories.empty()) unsupported("memory.size without a memory");
            charge(1);
            a_.mov(RAX, R15);
            a_.shift_imm(Shift::Shr, RAX, 16, true);
            push();
            a_.mov(top(), RAX, false);
            break;
        case ExprType::MemoryGrow: {
            if (m_.memories.empty()) unsupported("memory.grow without a memory");
            a_.mov(RSI, top(), false);
            a_.mov(RAX, RSI);
            a_.mov_imm(RCX, MAX_MEMORY_PAGES);
            a_.alu(Alu::Cmp, RAX, RCX, true);
            a_.cmov(kAbove, RAX, RCX, true);
            a_.shift_imm(Shift::Shl, RAX, 10, true);  // WASM_PAGE_BYTES / BYTES_PER_FUEL per page
            static_assert(WASM_PAGE_BYTES / BYTES_PER_FUEL == 1024);
            a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(FUEL_PER_OPERATOR), true);
            check(true);
            sync_fuel_out();
            a_.mov(RSI, top(), false);
            a_.mov(RDI, R12);
            call_helper(reinterpret_cast<const void*>(&qv_jit_memory_grow));
            a_.mov(top(), RAX, false);
            a_.mov(R15, at(R12, 8));
            break;
        }
        case ExprType::MemoryFill:
        case ExprType::MemoryCopy:
        case ExprType::MemoryInit: {
            if (m_.memories.empty()) unsupported("bulk memory without a memory");
            if (height_ < 3) unsupported("operand stack underflow at a bulk operator");
            // 1 + ceil(n / 64)
            a_.mov(RAX, top(), false);
            a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(BYTES_PER_FUEL - 1), true);
            a_.shift_imm(Shift::Shr, RAX, 6, true);
            static_assert(BYTES_PER_FUEL == 64);
            a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(FUEL_PER_OPERATOR), true);
            check(true);
            sync_fuel_out();
            a_.mov(RDI, R12);
            if (e.type() == ExprType::MemoryInit) {
                a_.mov_imm(RSI, wabt::cast<wabt::MemoryInitExpr>(&e)->var.index());
                a_.mov(RDX, top(2), false);
                a_.mov(RCX, top(1), false);
                a_.mov(R8, top(0), false);
                call_helper(reinterpret_cast<const void*>(&qv_jit_memory_init));
            } else {
                a_.mov(RSI, top(2), false);
                a_.mov(RDX, top(1), false);
                a_.mov(RCX, top(0), false);
                call_helper(e.type() == ExprType::MemoryFill ? reinterpret_cast<const void*>(&qv_jit_memory_fill)
                                                              : reinterpret_cast<const void*>(&qv_jit_memory_copy));
            }
            pop(3);
            break;
        }
        case ExprType::DataDrop: {
            charge(1);
            check();
            a_.mov(RDI, R12);
            a_.mov_imm(RSI, wabt::cast<wabt::DataDropExpr>(&e)->var.index());
            call_helper(reinterpret_cast<const void*>(&qv_jit_data_drop));
            break;
        }
        default: unsupported(std::string("the operator kind ") + wabt::GetExprTypeName(e.type()));
    }
}

}  // namespace engine_plugins::wasm::baseline
