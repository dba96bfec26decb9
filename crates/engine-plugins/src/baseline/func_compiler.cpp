// The baseline compiler's translation of a function body: structured
// control, calls, memory and the fuel scheme. The numeric operators are in
// numeric_ops.cpp.

#include "func_compiler.hpp"

#include <algorithm>

#include <wabt/cast.h>

#include "../jit/context.hpp"
#include "../jit/runtime_helpers.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "runtime_calls.hpp"

namespace engine_plugins::wasm::baseline {

namespace {

using wabt::ExprType;
using jit::detail::TrapCode;

}  // namespace

// Any local or parameter that is not i32, i64, f32 or f64 refuses the function. `local_refs_`
// counts, for each local, the stack entries that still read it lazily.
FuncCompiler::FuncCompiler(Assembler& a, const wabt::Module& m, std::uint32_t index, bool metered,
                           ModuleLayout& layout, const jit::detail::CompileControl* control)
    : Walk(m, *m.funcs.at(index), metered, layout.frame_bound), a_(a), f_(*m.funcs[index]), index_(index),
      layout_(layout), control_(control) {
    const wabt::Func& f = f_;
    nparams_ = f.GetNumParams();
    nlocals_ = f.GetNumLocals();
    total_locals_ = nparams_ + nlocals_;
    local_refs_.assign(total_locals_, 0);
    for (std::uint32_t i = 0; i < total_locals_; ++i) {
        const wabt::Type t = f.GetLocalType(i);
        if (t != wabt::Type::I32 && t != wabt::Type::I64 && t != wabt::Type::F32 && t != wabt::Type::F64) {
            unsupported(std::string("values of type ") + t.GetName());
        }
    }
}

// --- the virtual operand stack -----------------------------------------------

void FuncCompiler::push_value(const Value& v) {
    // `pos` is the entry's stack index, which is also its slot. Only the top kWindow entries may
    // be held in registers, constants or local references. When the height passes kWindow, the
    // entry that falls below the window is spilled. For example, at height kWindow+1 entry 0 goes
    // to its slot.
    vstack_.push_back(v);
    vstack_.back().pos = vstack_.size() - 1;
    if (v.kind == Value::Local) ++local_refs_[v.local];
    height_ = vstack_.size();
    // The deepest height, which with the locals fixes the frame size patched in at the end.
    if (height_ > max_height_) max_height_ = height_;
    if (height_ > kWindow) spill(height_ - 1 - kWindow);
}

// A register held by the popped value stays marked in use: the caller releases it, or reuses the
// register for its result.
FuncCompiler::Value FuncCompiler::pop_value() {
    if (vstack_.empty()) unsupported("operand stack underflow");
    Value v = vstack_.back();
    vstack_.pop_back();
    height_ = vstack_.size();
    if (v.kind == Value::Local) --local_refs_[v.local];
    return v;
}

void FuncCompiler::pop(std::size_t n) {
    if (vstack_.size() < n) unsupported("operand stack underflow");
    for (std::size_t i = 0; i < n; ++i) release(pop_value());
}

// Shrinking frees the registers of the dropped entries. Growing adds slot entries whose types are
// taken from `types`, counted from stack index `from`; past the end of `types` an entry is a whole
// 8-byte I64 slot. Code is emitted only for register releases; the values are expected to be in
// their slots already.
void FuncCompiler::set_height(std::size_t h, const std::vector<wabt::Type>& types, std::size_t from) {
    while (vstack_.size() > h) release(pop_value());
    while (vstack_.size() < h) {
        const std::size_t k = vstack_.size() - from;
        push_slot(k < types.size() ? types[k] : wabt::Type(wabt::Type::I64));
    }
    height_ = vstack_.size();
}

void FuncCompiler::release(const Value& v) {
    // Only register values hold a pool bit; constants, local references and slots free nothing.
    if (v.kind != Value::Reg) return;
    if (is_float(v.type)) {
        for (unsigned i = 0; i < 6; ++i) {
            if (kXmmPool[i] == v.reg) xmm_used_ &= ~(1u << i);
        }
    } else {
        for (unsigned i = 0; i < 6; ++i) {
            if (kGprPool[i] == v.reg) gpr_used_ &= ~(1u << i);
        }
    }
}

// Writes `v` to `dst` at the width of `as`. A float register uses its own type's width.
// Memory-to-memory moves and 64-bit constants go through RAX, which is clobbered.
void FuncCompiler::store_value(const Mem& dst, const Value& v, wabt::Type as) {
    const Size size = size_of(as);
    switch (v.kind) {
        case Value::Reg:
            if (is_float(v.type)) {
                a_.movs(dst, static_cast<Xmm>(v.reg), size_of(v.type));
            } else {
                a_.mov(dst, static_cast<Reg>(v.reg), size);
            }
            return;
        case Value::Const: {
            const auto sb = static_cast<std::int64_t>(v.bits);
            // A 32-bit store, or a 64-bit constant that sign-extends from 32 bits, fits a
            // store-immediate. For example, i64 0x100000000 does not fit and is loaded into RAX
            // first.
            if (!is64(size) || (sb >= INT32_MIN && sb <= INT32_MAX)) {
                a_.mov_imm(dst, static_cast<std::int32_t>(static_cast<std::uint32_t>(v.bits)), size);
            } else {
                a_.mov_imm(RAX, v.bits);
                a_.mov(dst, RAX, Size::Bits64);
            }
            return;
        }
        case Value::Local: a_.mov(RAX, local(v.local), size); a_.mov(dst, RAX, size); return;
        case Value::Slot: a_.mov(RAX, slot(v.pos), size); a_.mov(dst, RAX, size); return;
    }
}

// Slot h is the entry's own slot, so spilling only writes it, frees its register or local
// reference, and marks it Slot.
void FuncCompiler::spill(std::size_t h) {
    Value& v = vstack_[h];
    if (v.kind == Value::Slot) return;
    store_value(slot(h), v, v.type);
    release(v);
    if (v.kind == Value::Local) --local_refs_[v.local];
    v.kind = Value::Slot;
}

void FuncCompiler::flush() {
    // Entries below the window are slots already, so only the window is scanned.
    for (std::size_t h = vstack_.size() > kWindow ? vstack_.size() - kWindow : 0; h < vstack_.size(); ++h) spill(h);
}

// Hands out the first free pool register. Failing that, it spills the oldest register-held integer
// entry in the window and takes its register. It refuses only when no window entry holds one.
Reg FuncCompiler::alloc_gpr() {
    for (unsigned i = 0; i < 6; ++i) {
        if (!(gpr_used_ & (1u << i))) {
            gpr_used_ |= 1u << i;
            return kGprPool[i];
        }
    }
    // The oldest entry in a register gives it up.
    for (std::size_t h = vstack_.size() > kWindow ? vstack_.size() - kWindow : 0; h < vstack_.size(); ++h) {
        if (vstack_[h].kind == Value::Reg && !is_float(vstack_[h].type)) {
            const auto r = static_cast<Reg>(vstack_[h].reg);
            spill(h);
            for (unsigned i = 0; i < 6; ++i) {
                if (kGprPool[i] == r) gpr_used_ |= 1u << i;
            }
            return r;
        }
    }
    unsupported("no register left");
}

Xmm FuncCompiler::alloc_xmm() {
    for (unsigned i = 0; i < 6; ++i) {
        if (!(xmm_used_ & (1u << i))) {
            xmm_used_ |= 1u << i;
            return kXmmPool[i];
        }
    }
    // The same stealing as for general registers, limited to float entries.
    for (std::size_t h = vstack_.size() > kWindow ? vstack_.size() - kWindow : 0; h < vstack_.size(); ++h) {
        if (vstack_[h].kind == Value::Reg && is_float(vstack_[h].type)) {
            const auto x = static_cast<Xmm>(vstack_[h].reg);
            spill(h);
            for (unsigned i = 0; i < 6; ++i) {
                if (kXmmPool[i] == x) xmm_used_ |= 1u << i;
            }
            return x;
        }
    }
    unsupported("no register left");
}

// A float held in an XMM register is moved as raw bits. A 32-bit constant is masked to its low
// half, so the register's upper 32 bits are zero; for example, i32 -1 becomes 0x00000000FFFFFFFF.
// 32-bit loads from memory zero-extend the same way.
void FuncCompiler::load_to(Reg r, const Value& v) {
    const Size size = size_of(v.type);
    switch (v.kind) {
        case Value::Reg:
            if (is_float(v.type)) {
                a_.movq_from_xmm(r, static_cast<Xmm>(v.reg), size);
            } else if (v.reg != r) {
                a_.mov(r, static_cast<Reg>(v.reg), size);
            }
            return;
        case Value::Const: a_.mov_imm(r, is64(size) ? v.bits : (v.bits & 0xFFFFFFFFull)); return;
        case Value::Local: a_.mov(r, local(v.local), size); return;
        case Value::Slot: a_.mov(r, slot(v.pos), size); return;
    }
}

// An integer register's value is moved into the XMM register as bits. Constants pass through RAX,
// and copies between XMM registers move the whole register.
void FuncCompiler::load_to(Xmm x, const Value& v) {
    const Size size = size_of(v.type);
    switch (v.kind) {
        case Value::Reg:
            if (!is_float(v.type)) {
                a_.movq_to_xmm(x, static_cast<Reg>(v.reg), size);
            } else if (v.reg != x) {
                a_.movaps(x, static_cast<Xmm>(v.reg));
            }
            return;
        case Value::Const:
            a_.mov_imm(RAX, is64(size) ? v.bits : (v.bits & 0xFFFFFFFFull));
            a_.movq_to_xmm(x, RAX, size);
            return;
        case Value::Local: a_.movs(x, local(v.local), size); return;
        case Value::Slot: a_.movs(x, slot(v.pos), size); return;
    }
}

// The register is taken before loading, so a steal cannot clobber the value being read. Releasing
// afterwards frees whatever register `v` had, including an XMM register.
Reg FuncCompiler::into_gpr(const Value& v) {
    if (v.kind == Value::Reg && !is_float(v.type)) return static_cast<Reg>(v.reg);
    const Reg r = alloc_gpr();
    load_to(r, v);
    release(v);
    return r;
}

Xmm FuncCompiler::into_xmm(const Value& v) {
    if (v.kind == Value::Reg && is_float(v.type)) return static_cast<Xmm>(v.reg);
    const Xmm x = alloc_xmm();
    load_to(x, v);
    release(v);
    return x;
}

// Uses the operand in place. A 64-bit constant outside the sign-extended imm32 range goes through
// RCX, which is clobbered; i64 0xFFFFFFFF is such a case.
void FuncCompiler::alu_with(Alu op, Reg dst, const Value& v, Size size) {
    switch (v.kind) {
        case Value::Const: {
            const auto sb = static_cast<std::int64_t>(v.bits);
            if (!is64(size)) {
                a_.alu_imm(op, dst, static_cast<std::int32_t>(static_cast<std::uint32_t>(v.bits)), Size::Bits32);
            } else if (sb >= INT32_MIN && sb <= INT32_MAX) {
                a_.alu_imm(op, dst, static_cast<std::int32_t>(sb), Size::Bits64);
            } else {
                a_.mov_imm(RCX, v.bits);
                a_.alu(op, dst, RCX, Size::Bits64);
            }
            return;
        }
        case Value::Reg: a_.alu(op, dst, static_cast<Reg>(v.reg), size); return;
        case Value::Local: a_.alu(op, dst, local(v.local), size); return;
        case Value::Slot: a_.alu(op, dst, slot(v.pos), size); return;
    }
}

// Before local i is written, every lazy read of it still on the stack is spilled, so that it keeps
// the old value. References below the window were spilled when they left it.
void FuncCompiler::detach_local(std::uint32_t i) {
    if (local_refs_[i] == 0) return;
    for (std::size_t h = vstack_.size() > kWindow ? vstack_.size() - kWindow : 0; h < vstack_.size(); ++h) {
        if (vstack_[h].kind == Value::Local && vstack_[h].local == i) spill(h);
    }
}

// --- fuel -------------------------------------------------------------------

void FuncCompiler::emit_settle(std::uint64_t n) {
    // A plain subtraction with no test, for joins and returns. The header's scheme tests the count
    // at the next check.
    if (n > INT32_MAX) unsupported("a charge too large for one region");
    a_.alu_imm(Alu::Sub, kFuel, static_cast<std::int32_t>(n), Size::Bits64);
}

// kFuel is signed, and a negative result sets the sign flag. For example, fuel 5 minus a charge of
// 7 gives -2, and the call jumps to the out-of-fuel tail.
void FuncCompiler::emit_check(std::uint64_t n) {
    if (n > INT32_MAX) unsupported("a charge too large for one region");
    if (n) {
        a_.alu_imm(Alu::Sub, kFuel, static_cast<std::int32_t>(n), Size::Bits64);
    } else {
        // Settled charges may have taken the count below zero already.
        a_.test(kFuel, kFuel, Size::Bits64);
    }
    out_of_fuel_used_ = true;
    a_.jcc(kSign, label(out_of_fuel_));
}

// `cost` holds the part of the charge known only at run time; the static charge is added to it
// before one subtraction and test. `cost` is clobbered.
void FuncCompiler::emit_check_dynamic(std::uint64_t n, Reg cost) {
    if (n > INT32_MAX) unsupported("a charge too large for one region");
    if (n) a_.alu_imm(Alu::Add, cost, static_cast<std::int32_t>(n), Size::Bits64);
    a_.alu(Alu::Sub, kFuel, cost, Size::Bits64);
    out_of_fuel_used_ = true;
    a_.jcc(kSign, label(out_of_fuel_));
}

void FuncCompiler::emit_value_stack_check(std::uint64_t frame_values) {
    if (frame_values > INT32_MAX) unsupported("a frame too large");
    // Adds without touching the flags. The trap fires when the values below plus this frame's
    // values exceed MAX_VALUE_STACK, compared unsigned.
    a_.mov(RAX, at(RBP, kFrameValuesBelow));
    a_.lea(RAX, at(RAX, static_cast<std::int32_t>(frame_values)));
    a_.alu_imm(Alu::Cmp, RAX, static_cast<std::int32_t>(MAX_VALUE_STACK), Size::Bits64);
    trap_if(kAbove, d::kStackExhausted);
}

void FuncCompiler::emit_depth_check() {
    // A depth already at MAX_CALL_DEPTH cannot go one deeper.
    a_.alu_imm(Alu::Cmp, kDepth, static_cast<std::int32_t>(MAX_CALL_DEPTH), Size::Bits64);
    trap_if(kAboveEqual, d::kStackExhausted);
}

// --- traps ----------------------------------------------------------------------

void FuncCompiler::trap_if(Cond c, TrapCode code, TrapArgs args, std::uint32_t size) {
    // Stubs are shared by trap code, pending charge, argument kind and access size. Unmetered code
    // has no charge, so its sites share more stubs.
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
    // The buffer may be mapped anywhere, so the helper's absolute address goes through RAX instead
    // of a rel32 displacement. RAX is clobbered.
    a_.mov_imm(RAX, reinterpret_cast<std::uint64_t>(fn));
    a_.call(RAX);
}

void FuncCompiler::trap_now(TrapCode code) {
    // The memory-access details are zero for traps that have none.
    a_.mov(RDI, kCtx);
    a_.mov_imm(RSI, static_cast<std::uint32_t>(code));
    a_.alu(Alu::Xor, RDX, RDX, Size::Bits32);
    a_.alu(Alu::Xor, RCX, RCX, Size::Bits32);
    a_.alu(Alu::Xor, R8, R8, Size::Bits32);
    call_helper(reinterpret_cast<const void*>(&qv_jit_trap));
}

// Emitted after the function's exit, so the trap paths stay out of the straight-line code. For a
// memory access, RAX still holds the effective address computed by `address`, and RCX and R8 carry
// the access size and memory size. The fuel test then runs, before the call to the trap helper.
void FuncCompiler::emit_stubs() {
    for (const TrapStub& s : stubs_) {
        a_.bind(label(s.label));
        if (s.args == TrapArgs::MemoryAccess) {
            a_.mov(R8, kMemSize);
            a_.mov_imm(RCX, s.size);
            a_.mov(RDX, RAX);
            a_.mov(RDI, kCtx);
            a_.mov_imm(RSI, static_cast<std::uint32_t>(s.code));
        }
        if (metered_) {
            // The trap takes the charge pending at its site, or ends the call
            // as out of fuel when it cannot.
            if (s.pending) {
                a_.alu_imm(Alu::Sub, kFuel, static_cast<std::int32_t>(s.pending), Size::Bits64);
            } else {
                a_.test(kFuel, kFuel, Size::Bits64);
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
    // One out-of-fuel tail per function, emitted only when some check jumps to it. It leaves the
    // context's fuel at exactly 0.
    if (out_of_fuel_used_) {
        a_.bind(label(out_of_fuel_));
        a_.mov_imm(at(kCtx, d::kCtxFuel), 0, Size::Bits64);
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
    a_.alu_imm(Alu::Sub, RSP, 0x7FFFFFFF, Size::Bits64);
    const auto frame_field = static_cast<std::uint32_t>(a_.size() - 4);
    // Counts the function's calls, for choosing which functions go first to optimised code.
    count_heat();
    a_.mov(at(RBP, kFrameArgs), kArgs);
    // The caller counted the arguments in its own height, and they are counted again here as
    // locals, so they are taken off once.
    a_.lea(RAX, at(kValuesBelow, -static_cast<std::int32_t>(nparams_)));
    a_.mov(at(RBP, kFrameValuesBelow), RAX);
    for (std::uint32_t k = 0; k < nparams_; ++k) {
        // Argument k sits 8k bytes below kArgs.
        a_.mov(RAX, at(kArgs, -8 * static_cast<std::int32_t>(k)));
        a_.mov(local(k), RAX);
    }
    if (nlocals_ > 0) {
        if (nlocals_ <= 8) {
            for (std::uint32_t k = nparams_; k < total_locals_; ++k) a_.mov_imm(local(k), 0, Size::Bits64);
        } else {
            // The highest-numbered local has the lowest address, so `rep stosq` storing upward
            // from it clears exactly the nlocals_ locals after the parameters.
            a_.lea(RDI, local(total_locals_ - 1));
            a_.mov_imm(RCX, nlocals_);
            a_.alu(Alu::Xor, RAX, RAX, Size::Bits32);
            a_.rep_stosq();
        }
    }

    Target body;
    body.data.label = new_label();
    // The body's results end in slots 0 and up, which is where the exit reads them.
    body.arity = f_.decl.sig.result_types.size();
    body.types = f_.decl.sig.result_types;
    walk(std::move(body));
    set_height(0);

    a_.bind(label(exit_));
    // The exit is emitted only when some path reaches it. The results are copied over the caller's
    // argument slots, downward from the saved kArgs.
    if (exit_reached_) {
        a_.mov(RCX, at(RBP, kFrameArgs));
        for (std::size_t k = 0; k < f_.decl.sig.result_types.size(); ++k) {
            a_.mov(RAX, slot(k));
            a_.mov(at(RCX, -8 * static_cast<std::int32_t>(k)), RAX);
        }
        a_.mov(RSP, RBP);
        a_.pop(RBP);
        a_.ret();
    }
    emit_stubs();
    if (16 + 8ull * (total_locals_ + max_height_) > INT32_MAX / 2) unsupported("a frame too large");
    frame_ = static_cast<std::uint64_t>(-frame_below(total_locals_ + max_height_));
    a_.patch_u32(frame_field, static_cast<std::uint32_t>(frame_));
    // At each call site, RSP was raised to just below the live values, so the callee's frame
    // reuses the unused part of this one. After the call it returns to the frame's bottom. When
    // the gain is under kMinRspMove, both 7-byte leas become nops and RSP stays at the bottom.
    // Otherwise the restoring lea's displacement, 3 bytes into it, gets -frame_.
    for (const CallRsp& c : call_rsp_) {
        if (c.values - frame_below(total_locals_ + max_height_) < kMinRspMove) {
            a_.nop7(c.below_values);
            a_.nop7(c.back);
        } else {
            a_.patch_u32(c.back + 3, static_cast<std::uint32_t>(-static_cast<std::int64_t>(frame_)));
        }
    }
}

// --- control ---------------------------------------------------------------------
// Every branch, join and call sees all values in their slots: each begins
// with a flush.

void FuncCompiler::move_values(std::size_t n, std::size_t to) {
    // After the flush, the top n slots are copied down to slots to..to+n-1. For example, at height
    // 5 with n=2 and to=1, slots 3 and 4 go to 1 and 2. Ascending order is safe because `from` is
    // above `to`.
    if (height_ < n) unsupported("operand stack underflow at a branch");
    flush();
    const std::size_t from = height_ - n;
    if (from == to) return;
    for (std::size_t i = 0; i < n; ++i) {
        a_.mov(RAX, slot(from + i));
        a_.mov(slot(to + i), RAX);
    }
}

void FuncCompiler::jump_to_bound_or_drop(std::size_t l) {
    // Remembers where the 5-byte jmp starts, so that it can be removed if its target is bound
    // directly after it.
    trailing_jump_at_ = a_.size();
    a_.jmp(label(l));
}

void FuncCompiler::drop_jump_just_before(std::size_t l) {
    Label& lb = label(l);
    // The jump is dropped only when nothing was emitted after it, and only when the label's last
    // fixup is this jmp's rel32 one byte in.
    if (trailing_jump_at_ + 5 == a_.size() && !lb.fixups.empty() && lb.fixups.back() == trailing_jump_at_ + 1) {
        lb.fixups.pop_back();
        a_.code().resize(trailing_jump_at_);
    }
}

FuncCompiler::Value FuncCompiler::take_condition() {
    // Popped before the flush, so the condition itself need not be written to a slot.
    const Value cond = pop_value();
    flush();
    return cond;
}

void FuncCompiler::branch_unless(const Value& cond, Label& not_taken) {
    load_to(RAX, cond);
    release(cond);
    // A 32-bit test, since the condition is an i32. RAX is clobbered.
    a_.test(RAX, RAX, Size::Bits32);
    a_.jcc(kEqual, not_taken);
}

void FuncCompiler::continue_at(Label& not_taken) { a_.bind(not_taken); }

void FuncCompiler::begin_loop(Target& t) {
    // Every value is in its slot at the loop head, so each back edge enters with the same layout.
    // The heat count runs on every iteration.
    flush();
    t.data.label = new_label();
    a_.bind(label(t.data.label));
    count_heat();
}

void FuncCompiler::count_heat() {
    // Not an operator of the guest's: it takes no fuel.
    a_.mov(RAX, at(kCtx, d::kCtxHeat));
    // Each function has a 64-bit counter at 8 × index in the context's heat array.
    a_.alu_imm(Alu::Add, at(RAX, 8 * static_cast<std::int32_t>(index_)), 1, Size::Bits64);
}

void FuncCompiler::begin_block(Target& t) {
    flush();
    t.data.label = new_label();
}

void FuncCompiler::begin_if(Target& t, Construct& c, const Value& cond, bool else_is_end) {
    t.data.label = new_label();
    // With no else arm, a false condition goes straight to the end.
    c.else_data.label = else_is_end ? t.data.label : new_label();
    branch_unless(cond, label(c.else_data.label));
}

void FuncCompiler::begin_else(Construct& c) { a_.bind(label(c.else_data.label)); }

void FuncCompiler::push_params(Construct& c) {
    set_height(height_ + c.param_types.size(), c.param_types, height_);
}

// Each branch to this label has moved its values into slots t.height and up, so only the
// bookkeeping is reset here.
void FuncCompiler::join_at(Target& t) {
    drop_jump_just_before(t.data.label);
    a_.bind(label(t.data.label));
    set_height(t.height + t.arity, t.types, t.height);
}

void FuncCompiler::finish_body(Target&) {
    // The results are already in the first slots, and the exit follows at once.
    exit_reached_ = true;
}

// --- calls ----------------------------------------------------------------------

void FuncCompiler::begin_call(const wabt::FuncSignature& sig) {
    const std::size_t nargs = sig.param_types.size();
    // Below the arguments and the results, which may be more.
    const std::uint64_t above = total_locals_ + height_ - nargs + std::max(nargs, sig.result_types.size());
    if (16 + 8 * above > INT32_MAX / 2) unsupported("a frame too large");
    call_rsp_.push_back(CallRsp{a_.lea_patchable(RSP, RBP, frame_below(above)), 0, frame_below(above)});
    // kArgs points at the first argument's slot, and the callee reads the rest downward from it.
    a_.lea(kArgs, slot(height_ - nargs));
    a_.mov(kValuesBelow, at(RBP, kFrameValuesBelow));
    // The callee sees every value on the stack below it, its arguments included.
    a_.alu_imm(Alu::Add, kValuesBelow, static_cast<std::int32_t>(total_locals_ + height_), Size::Bits64);
    a_.alu_imm(Alu::Add, kDepth, 1, Size::Bits64);
}

void FuncCompiler::end_call(const wabt::FuncSignature& sig) {
    a_.alu_imm(Alu::Sub, kDepth, 1, Size::Bits64);
    call_rsp_.back().back = a_.lea_patchable(RSP, RBP, 0);
    // The callee wrote its results over the argument slots, starting at the first, so they are
    // pushed as slots.
    pop(sig.param_types.size());
    for (auto t : sig.result_types) push_slot(t);
}

void FuncCompiler::call_through_table(Reg func) {
    // The table convention: the kept registers handed over as C arguments;
    // the callee gives back the fuel, and the memory's size may have grown.
    a_.mov(RCX, kArgs);
    a_.mov(R8, kValuesBelow);
    a_.mov(RDI, kCtx);
    a_.mov(RSI, kFuel);
    a_.mov(RDX, kDepth);
    a_.mov(RAX, at(kCtx, d::kCtxFuncs));
    a_.mov(RAX, at(RAX, func, 0));
    a_.call(RAX);
    a_.mov(kFuel, RAX);
    // Only the size is reloaded: memory grows inside its reserved region, so the base stays where
    // it is.
    a_.mov(kMemSize, at(kCtx, d::kCtxMemSize));
}

void FuncCompiler::call(wabt::Index func, const wabt::FuncSignature& sig) {
    flush();
    begin_call(sig);
    // Direct calls also go through the table, so a function moved to optimised code takes effect
    // at its next call.
    a_.mov_imm(R9, 8ull * func);
    call_through_table(R9);
    end_call(sig);
}

void FuncCompiler::call_indirect(const wabt::CallIndirectExpr& e, const wabt::FuncSignature& sig,
                                 wabt::Index type_index) {
    flush();
    // The index is read after `pop`, because popping only changes bookkeeping and the slot still
    // holds it.
    const std::size_t index_slot = height_ - 1;
    pop();
    a_.mov(RCX, at(kCtx, d::kCtxTables));
    const auto ref = static_cast<std::int32_t>(e.table.index()) * d::kTableRefBytes;
    a_.mov(RDX, at(RCX, ref + d::kTableSize));
    a_.mov(RCX, at(RCX, ref + d::kTableEntries));
    a_.mov(RAX, slot(index_slot), Size::Bits32);
    // The 32-bit index, zero-extended, is compared unsigned against the table's size.
    a_.alu(Alu::Cmp, RAX, RDX, Size::Bits64);
    trap_if(kAboveEqual, d::kUndefinedElement);
    a_.shift_imm(Shift::Shl, RAX, d::kEntryShift, Size::Bits64);
    a_.alu(Alu::Add, RCX, RAX, Size::Bits64);
    a_.mov(RAX, at(RCX, d::kEntryType));
    // A type word of zero marks an empty entry. Otherwise it must equal the canonical id of the
    // expected type.
    a_.test(RAX, RAX, Size::Bits64);
    trap_if(kEqual, d::kUninitializedElement);
    a_.mov_imm(RDX, layout_.type_ids[type_index]);
    a_.alu(Alu::Cmp, RAX, RDX, Size::Bits64);
    trap_if(kNotEqual, d::kSignatureMismatch);
    a_.mov(R9, at(RCX, d::kEntryFunc));
    // Shifted left by 3 to the table offset that call_through_table indexes.
    a_.shift_imm(Shift::Shl, R9, 3, Size::Bits64);
    begin_call(sig);
    call_through_table(R9);
    end_call(sig);
}

FuncCompiler::Value FuncCompiler::br_table_index() {
    const Value index = pop_value();
    flush();
    return index;
}

// Targets that share a depth share one edge. For example, case depths 0, 1, 0 with default 1 give
// two edges, and a three-entry table pointing at edge 0, edge 1 and edge 0.
void FuncCompiler::br_table(const wabt::BrTableExpr& bt, const Value& index) {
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
    load_to(RAX, index);
    release(index);
    if (cases.empty()) {
        a_.jmp(label(default_edge));
    } else {
        // An index at or past the case count, compared unsigned, takes the default.
        a_.alu_imm(Alu::Cmp, RAX, static_cast<std::int32_t>(std::min<std::size_t>(cases.size(), INT32_MAX)), Size::Bits32);
        a_.jcc(kAboveEqual, label(default_edge));
        Label table;
        a_.lea_rip(RCX, table);
        // movsxd rax, dword [rcx + rax * 4]; add rax, rcx; jmp rax
        a_.load_sx32(RAX, Mem{RCX, 0, RAX, 4});
        a_.alu(Alu::Add, RAX, RCX, Size::Bits64);
        a_.jmp(RAX);
        a_.bind(table);
        const std::size_t first = a_.size();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Zeros reserve the table; they are patched once the edges after it have been emitted
            // and their labels bound.
            for (int k = 0; k < 4; ++k) a_.code().push_back(0);
        }
        for (auto& [depth, l] : edges) {
            a_.bind(label(l));
            branch_to(depth);
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto rel = static_cast<std::int64_t>(label(cases[i]).at) - static_cast<std::int64_t>(table.at);
            a_.patch_u32(static_cast<std::uint32_t>(first + 4 * i),
                         static_cast<std::uint32_t>(static_cast<std::int32_t>(rel)));
        }
        return;
    }
    for (auto& [depth, l] : edges) {
        a_.bind(label(l));
        branch_to(depth);
    }
}

// --- memory -------------------------------------------------------------------------

void FuncCompiler::address(std::uint64_t offset, unsigned size) {
    // RAX arrives as the zero-extended 32-bit address. The sum with the offset is formed in 64
    // bits, so it is not cut to 32 bits. Afterwards RAX holds the effective address that the
    // access and the trap stub use.
    if (offset > INT32_MAX) {
        a_.mov_imm(RCX, offset);
        a_.alu(Alu::Add, RAX, RCX, Size::Bits64);
    } else if (offset) {
        a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(offset), Size::Bits64);
    }
    a_.lea(RCX, at(RAX, static_cast<std::int32_t>(size)));
    // The end of the access is compared unsigned with the memory's size. For example, with 65536
    // bytes, a 4-byte load at 65533 ends at 65537 and traps.
    a_.alu(Alu::Cmp, RCX, kMemSize, Size::Bits64);
    trap_if(kAbove, d::kMemoryOutOfBounds, TrapArgs::MemoryAccess, size);
}

void FuncCompiler::load(const wabt::LoadExpr& e) {
    using O = wabt::Opcode;
    const O op = e.opcode;
    const wabt::Type type = op.GetResultType();
    const Value addr = pop_value();
    // The result's register first: taking one may use the scratch registers.
    const bool fl = is_float(type);
    const std::uint8_t r = fl ? static_cast<std::uint8_t>(alloc_xmm()) : static_cast<std::uint8_t>(alloc_gpr());
    load_to(RAX, addr);  // zero-extended
    release(addr);
    address(e.offset, op.GetMemorySize());
    const Mem src = at(kMemBase, RAX);
    const auto dst = static_cast<Reg>(r);
    switch (op) {
        case O::I32Load8S: a_.load_sx8(dst, src, Size::Bits32); break;
        case O::I64Load8S: a_.load_sx8(dst, src, Size::Bits64); break;
        // Zero-extending into the 32-bit register also clears the upper half, which serves the i64
        // forms too. So does the 32-bit mov for i64.load32_u.
        case O::I32Load8U: case O::I64Load8U: a_.load_zx8(dst, src); break;
        case O::I32Load16S: a_.load_sx16(dst, src, Size::Bits32); break;
        case O::I64Load16S: a_.load_sx16(dst, src, Size::Bits64); break;
        case O::I32Load16U: case O::I64Load16U: a_.load_zx16(dst, src); break;
        case O::I64Load32S: a_.load_sx32(dst, src); break;
        case O::I32Load: case O::I64Load32U: a_.mov(dst, src, Size::Bits32); break;
        case O::I64Load: a_.mov(dst, src, Size::Bits64); break;
        case O::F32Load: a_.movs(static_cast<Xmm>(r), src, Size::Bits32); break;
        case O::F64Load: a_.movs(static_cast<Xmm>(r), src, Size::Bits64); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    push_reg(type, r);
}

FuncCompiler::Value FuncCompiler::store_address(const wabt::StoreExpr& e) {
    const Value value = pop_value();
    // The value stays where it is until the bounds check has passed; only the address is loaded.
    const Value addr = pop_value();
    load_to(RAX, addr);  // zero-extended
    release(addr);
    address(e.offset, e.opcode.GetMemorySize());
    return value;
}

void FuncCompiler::store(const wabt::StoreExpr& e, const Value& value) {
    using O = wabt::Opcode;
    const O op = e.opcode;
    const Mem dst = at(kMemBase, RAX);
    // A float in an XMM register is stored directly. Any other value is read into RCX as integer
    // bits of its width, so float bits, NaNs included, are stored unchanged.
    if (value.kind == Value::Reg && is_float(value.type)) {
        a_.movs(dst, static_cast<Xmm>(value.reg), size_of(value.type));
    } else {
        // RCX is free once the bounds are checked.
        load_to(RCX, value.kind == Value::Reg || value.kind == Value::Const
                         ? value
                         : Value{value.kind, is64(size_of(value.type)) ? wabt::Type::I64 : wabt::Type::I32, 0, value.bits,
                                 value.local, value.pos});
        switch (op) {
            case O::I32Store8: case O::I64Store8: a_.store8(dst, RCX); break;
            case O::I32Store16: case O::I64Store16: a_.store16(dst, RCX); break;
            case O::I32Store: case O::F32Store: case O::I64Store32: a_.mov(dst, RCX, Size::Bits32); break;
            case O::I64Store: case O::F64Store: a_.mov(dst, RCX, Size::Bits64); break;
            default: unsupported(std::string("the operator ") + op.GetName());
        }
    }
    release(value);
}

// --- the other operators ------------------------------------------------------------

void FuncCompiler::ret() {
    // The results move to slots 0 and up, where the exit expects them. The jump is dropped when
    // the exit follows directly.
    move_values(f_.decl.sig.result_types.size(), 0);
    jump_to_bound_or_drop(exit_);
    exit_reached_ = true;
}

void FuncCompiler::unreachable() {
    sync_fuel_out();
    trap_now(d::kUnreachable);
}

void FuncCompiler::local_get(wabt::Index i) {
    // No code is emitted: the local is read when the entry is used, or spilled by detach_local
    // before the local changes.
    Value v{Value::Local, f_.GetLocalType(i)};
    v.local = i;
    push_value(v);
}

void FuncCompiler::set_local(wabt::Index i, bool tee) {
    const Value v = pop_value();
    // A local set to its own value needs no store.
    const bool same = v.kind == Value::Local && v.local == i;
    detach_local(i);
    // The local is written as a whole 8-byte slot.
    if (!same) store_value(local(i), v, wabt::Type::I64);
    if (!tee) {
        release(v);
    } else if (v.kind == Value::Reg || v.kind == Value::Const) {
        push_value(v);
    } else {
        release(v);
        Value l{Value::Local, v.type};
        l.local = i;
        push_value(l);
    }
}

void FuncCompiler::global_get(wabt::Index g) {
    const wabt::Type type = m_.globals[g]->type;
    const bool fl = is_float(type);
    const std::uint8_t r = fl ? static_cast<std::uint8_t>(alloc_xmm()) : static_cast<std::uint8_t>(alloc_gpr());
    a_.mov(RCX, at(kCtx, d::kCtxGlobals));
    // Each global has an 8-byte cell, indexed from the context's globals pointer.
    const Mem at_g = at(RCX, 8 * static_cast<std::int32_t>(g));
    if (fl) {
        a_.movs(static_cast<Xmm>(r), at_g, size_of(type));
    } else {
        a_.mov(static_cast<Reg>(r), at_g, size_of(type));
    }
    push_reg(type, r);
}

void FuncCompiler::global_set(wabt::Index g) {
    const wabt::Type type = m_.globals[g]->type;
    const Value v = pop_value();
    a_.mov(RCX, at(kCtx, d::kCtxGlobals));
    const Mem at_g = at(RCX, 8 * static_cast<std::int32_t>(g));
    if (v.kind == Value::Reg && is_float(v.type)) {
        a_.movs(at_g, static_cast<Xmm>(v.reg), size_of(type));
    } else if (v.kind == Value::Reg) {
        a_.mov(at_g, static_cast<Reg>(v.reg), size_of(type));
    } else {
        Value bits = v;
        // A value not in a register is read as integer bits of the global's width and stored
        // through RAX.
        bits.type = is64(size_of(type)) ? wabt::Type::I64 : wabt::Type::I32;
        load_to(RAX, bits);
        a_.mov(at_g, RAX, size_of(type));
    }
    release(v);
}

// Keeps `a` when `c` is nonzero and `b` otherwise. `a`'s register is taken first, because a steal
// may use RAX. `b` is loaded before `c`, because a constant `b` passes through RAX.
void FuncCompiler::select() {
    const Value c = pop_value();
    const Value b = pop_value();
    const Value a = pop_value();
    if (is_float(a.type)) {
        const Xmm xa = into_xmm(a);
        load_to(XMM1, b);
        release(b);
        load_to(RAX, c);
        release(c);
        Label keep;
        a_.test(RAX, RAX, Size::Bits32);
        a_.jcc(kNotEqual, keep);
        a_.movaps(xa, XMM1);
        a_.bind(keep);
        push_reg(a.type, xa);
    } else {
        const Reg ra = into_gpr(a);
        load_to(RCX, b);
        release(b);
        load_to(RAX, c);
        release(c);
        a_.test(RAX, RAX, Size::Bits32);
        // A 64-bit cmov is fine for an i32: b's upper half was zeroed when it was loaded.
        a_.cmov(kEqual, ra, RCX, Size::Bits64);
        push_reg(a.type, ra);
    }
}

void FuncCompiler::memory_size() {
    const Reg r = alloc_gpr();
    a_.mov(r, kMemSize);
    // Bytes to 64 KiB pages; for example, 131072 bytes gives 2.
    a_.shift_imm(Shift::Shr, r, 16, Size::Bits64);
    push_reg(wabt::Type::I32, r);
}

Reg FuncCompiler::grow_cost() {
    // The helper takes every scratch register: the operand from its slot.
    flush();
    a_.mov(RAX, slot(height_ - 1), Size::Bits32);
    // The delta is read as unsigned and clamped to MAX_MEMORY_PAGES before scaling, so the cost
    // cannot overflow. For example, -1 reads as 0xFFFFFFFF and is clamped. A delta of 3 costs 3 ×
    // 1024 plus FUEL_PER_OPERATOR.
    a_.mov_imm(RCX, MAX_MEMORY_PAGES);
    a_.alu(Alu::Cmp, RAX, RCX, Size::Bits64);
    a_.cmov(kAbove, RAX, RCX, Size::Bits64);
    a_.shift_imm(Shift::Shl, RAX, 10, Size::Bits64);  // WASM_PAGE_BYTES / BYTES_PER_FUEL per page
    static_assert(WASM_PAGE_BYTES / BYTES_PER_FUEL == 1024);
    a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(FUEL_PER_OPERATOR), Size::Bits64);
    return RAX;
}

void FuncCompiler::memory_grow() {
    sync_fuel_out();
    // The delta is read from its slot, so the stack must be flushed first, as grow_cost does.
    a_.mov(RSI, slot(height_ - 1), Size::Bits32);
    a_.mov(RDI, kCtx);
    call_helper(reinterpret_cast<const void*>(&qv_jit_memory_grow));
    pop();
    const Reg r = alloc_gpr();
    a_.mov(r, RAX, Size::Bits32);
    push_reg(wabt::Type::I32, r);
    // The size is reloaded because a successful grow changes it.
    a_.mov(kMemSize, at(kCtx, d::kCtxMemSize));
}

Reg FuncCompiler::bulk_cost() {
    flush();
    // 1 + ceil(n / 64)
    a_.mov(RAX, slot(height_ - 1), Size::Bits32);
    // For example, n = 100 gives (100 + 63) >> 6 = 2, plus FUEL_PER_OPERATOR; n = 0 adds nothing
    // beyond the operator's cost.
    a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(BYTES_PER_FUEL - 1), Size::Bits64);
    a_.shift_imm(Shift::Shr, RAX, 6, Size::Bits64);
    static_assert(BYTES_PER_FUEL == 64);
    a_.alu_imm(Alu::Add, RAX, static_cast<std::int32_t>(FUEL_PER_OPERATOR), Size::Bits64);
    return RAX;
}

void FuncCompiler::bulk_memory(const wabt::Expr& e) {
    // The three operands are read from their slots, so the stack must be flushed first, as
    // bulk_cost does. For memory.init they are destination, source offset and length; for
    // memory.fill, destination, value and length; for memory.copy, destination, source and length.
    const Mem n = slot(height_ - 1), b = slot(height_ - 2), a = slot(height_ - 3);
    sync_fuel_out();
    a_.mov(RDI, kCtx);
    if (e.type() == ExprType::MemoryInit) {
        a_.mov_imm(RSI, wabt::cast<wabt::MemoryInitExpr>(&e)->var.index());
        a_.mov(RDX, a, Size::Bits32);
        a_.mov(RCX, b, Size::Bits32);
        a_.mov(R8, n, Size::Bits32);
        call_helper(reinterpret_cast<const void*>(&qv_jit_memory_init));
    } else {
        a_.mov(RSI, a, Size::Bits32);
        a_.mov(RDX, b, Size::Bits32);
        a_.mov(RCX, n, Size::Bits32);
        call_helper(e.type() == ExprType::MemoryFill ? reinterpret_cast<const void*>(&qv_jit_memory_fill)
                                                      : reinterpret_cast<const void*>(&qv_jit_memory_copy));
    }
    pop(3);
}

void FuncCompiler::data_drop(wabt::Index segment) {
    // The helper is a C call that takes the scratch registers, so every value goes to its slot
    // first.
    flush();
    a_.mov(RDI, kCtx);
    a_.mov_imm(RSI, segment);
    call_helper(reinterpret_cast<const void*>(&qv_jit_data_drop));
}

}  // namespace engine_plugins::wasm::baseline
