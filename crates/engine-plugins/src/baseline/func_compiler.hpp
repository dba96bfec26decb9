#pragma once

// The translation of one function body by the baseline compiler. The walk
// through the constructs, the dispatch of every operator and where the
// pending fuel charge is settled or checked are shared with the LLVM tier
// (StructuredWalk), so that both charge and trap alike; this class holds
// the hooks the walk calls, which emit x86-64.
//
// The frame (kFrame* below) and the registers kept across the body and
// every call (kCtx ...) are named in the namespace below. The operand
// stack's slots follow the locals, growing downwards; a call in a frame
// with a page or more of slots above its height moves rsp to just below its
// arguments, so that the callee's frame takes the place of those slots: the
// native stack the frames of a run hold grows with the values they hold,
// which the value-stack bound limits, not with the most any of them once
// held.
//
// The operand stack is virtual near its top: an entry there may be a
// constant or a local not read yet, or sit in a register (rsi, rdi, r8-r11,
// xmm2-xmm7); rax, rcx, rdx, xmm0 and xmm1 are scratch. Everything is in its
// slot at every branch, join, call and helper call, and at most the top
// kWindow entries are anything but slots.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <wabt/ir.h>

#include "../jit/compile_control.hpp"
#include "../jit/context.hpp"
#include "../jit/structured_walk.hpp"
#include "x64_assembler.hpp"

namespace engine_plugins::wasm::baseline {

namespace d = jit::detail;

// Registers kept across the body and every call.
inline constexpr Reg kCtx = R12;      // the context
inline constexpr Reg kMemBase = R13;  // the memory's base
inline constexpr Reg kFuel = R14;     // the fuel, a signed count
inline constexpr Reg kMemSize = R15;  // the memory's size in bytes
inline constexpr Reg kDepth = RBX;    // active frames
// A call passes the address of its first argument, argument k at 8 k bytes
// below it (the callee writes its results there too), and the callee's
// count of the values below its parameters.
inline constexpr Reg kArgs = RDI, kValuesBelow = RSI;

// The frame, below the saved rbp.
inline constexpr std::int32_t kFrameArgs = -8;          // where the arguments came from and the results go
inline constexpr std::int32_t kFrameValuesBelow = -16;  // values of the frames below this one's parameters
inline constexpr std::int32_t kFrameLocals = -24;       // local i at kFrameLocals - 8 i, parameters first;
                                                        // operand slot h follows as local (locals + h)

// Where each function's code starts, and the calls of the table entries
// waiting for one.
struct ModuleLayout {
    std::vector<std::uint64_t> type_ids;
    std::uint64_t frame_bound = 0;  // jit::detail::frame_values_bound
    std::vector<std::pair<std::uint32_t, std::uint32_t>> call_fixups;  // (rel32 field, function index)
};

struct TargetLabel {
    std::size_t label = 0;  // index into the compiler's assembler labels
};
struct ElseLabel {
    std::size_t label = 0;
};

class FuncCompiler : public jit::detail::StructuredWalk<FuncCompiler, TargetLabel, ElseLabel> {
public:
    FuncCompiler(Assembler& a, const wabt::Module& m, std::uint32_t index, bool metered, ModuleLayout& layout,
                 const jit::detail::CompileControl* control);
    void compile();
    // The machine frame, return address and saved rbp included.
    std::uint64_t frame_bytes() const { return frame_ + 16; }

private:
    friend class jit::detail::StructuredWalk<FuncCompiler, TargetLabel, ElseLabel>;
    using Walk = jit::detail::StructuredWalk<FuncCompiler, TargetLabel, ElseLabel>;
    using Label = Assembler::Label;
    using Target = Walk::Target;
    using Construct = Walk::Construct;

    // One entry of the operand stack.
    struct Value {
        enum Kind : std::uint8_t { Slot, Reg, Const, Local };
        Kind kind = Slot;
        wabt::Type type = wabt::Type::I32;
        std::uint8_t reg = 0;     // a Reg's register (Xmm for floats)
        std::uint64_t bits = 0;   // a Const's bits
        std::uint32_t local = 0;  // a Local's index
        std::size_t pos = 0;      // where it stands in the stack (its slot)
    };
    // A cold path that ends the call with a trap: taken with the charge
    // pending at its site, and the trap's details in registers.
    enum class TrapArgs : std::uint8_t { None, MemoryAccess };
    struct TrapStub {
        std::size_t label;
        jit::detail::TrapCode code;
        std::uint64_t pending;
        TrapArgs args;
        std::uint32_t size;
    };

    // --- what the walk asks of it -----------------------------------------
    using NotTaken = Label;
    std::size_t stack_height() const { return height_; }
    void emit_settle(std::uint64_t n);
    void emit_check(std::uint64_t n);
    // The cost in RAX.
    void emit_check_dynamic(std::uint64_t n, Reg cost);
    void emit_depth_check();
    void emit_value_stack_check(std::uint64_t frame_values);
    Value take_condition();
    void branch_unless(const Value& cond, Label& not_taken);
    void continue_at(Label& not_taken);
    void begin_loop(Target& t);
    void begin_block(Target& t);
    void begin_if(Target& t, Construct& c, const Value& cond, bool else_is_end);
    void begin_else(Construct& c);
    void carry_values(Target& t) { move_values(t.arity, t.height); }
    void take_values(Target& t) {
        move_values(t.arity, t.height);
        pop(t.arity);
    }
    void jump_to(Target& t) { jump_to_bound_or_drop(t.data.label); }
    void join_at(Target& t);
    void drop_target(Target&) {}
    void push_params(Construct& c);
    void finish_body(Target& t);
    void poll() const { jit::detail::throw_if_cancelled(control_); }

    // --- the operators' hooks ---------------------------------------------
    void drop() { pop(); }
    Value br_table_index();
    void br_table(const wabt::BrTableExpr& bt, const Value& index);
    void ret();
    void unreachable();
    void call(wabt::Index func, const wabt::FuncSignature& sig);
    void call_indirect(const wabt::CallIndirectExpr& e, const wabt::FuncSignature& sig, wabt::Index type_index);
    void constant(wabt::Type t, std::uint64_t bits) { push_const(t, bits); }
    void local_get(wabt::Index i);
    void local_set(wabt::Index i) { set_local(i, false); }
    void local_tee(wabt::Index i) { set_local(i, true); }
    void global_get(wabt::Index g);
    void global_set(wabt::Index g);
    void select();
    void load(const wabt::LoadExpr& e);
    // Pops the value and the address, leaving the checked address in RAX.
    Value store_address(const wabt::StoreExpr& e);
    void store(const wabt::StoreExpr& e, const Value& value);
    void numeric(wabt::ExprType, wabt::Opcode op) { gen_numeric(op); }
    void memory_size();
    Reg grow_cost();
    void memory_grow();
    Reg bulk_cost();
    void bulk_memory(const wabt::Expr& e);
    void data_drop(wabt::Index segment);

    // --- frame ---------------------------------------------------------------
    Mem local(std::uint32_t i) const { return at(RBP, kFrameLocals - 8 * static_cast<std::int32_t>(i)); }
    Mem slot(std::size_t h) const { return local(static_cast<std::uint32_t>(total_locals_ + h)); }
    // Below the first `n` values of the frame, 16-byte aligned.
    std::int32_t frame_below(std::uint64_t n) const {
        return -static_cast<std::int32_t>((16 + 8 * n + 15) & ~std::uint64_t{15});
    }

    // --- the virtual operand stack ----------------------------------------
    static bool is_float(wabt::Type t) { return t == wabt::Type::F32 || t == wabt::Type::F64; }
    static Size size_of(wabt::Type t) { return t == wabt::Type::I64 || t == wabt::Type::F64 ? Size::Bits64 : Size::Bits32; }
    void push_value(const Value& v);
    void push_slot(wabt::Type t) { push_value(Value{Value::Slot, t}); }
    void push_reg(wabt::Type t, std::uint8_t r) { push_value(Value{Value::Reg, t, r}); }
    void push_const(wabt::Type t, std::uint64_t bits) { push_value(Value{Value::Const, t, 0, bits}); }
    Value pop_value();
    // Drops the top n entries.
    void pop(std::size_t n = 1);
    // Resizes to `h` entries, new ones in their slots with these types.
    void set_height(std::size_t h, const std::vector<wabt::Type>& types_from = {}, std::size_t from = 0);
    // Puts entry h in its slot.
    void spill(std::size_t h);
    // Puts every entry in its slot.
    void flush();
    // A free register, spilling the oldest entry in one when none is.
    Reg alloc_gpr();
    Xmm alloc_xmm();
    void release(const Value& v);
    // A register of the pool holding `v`'s value, to be written: its own
    // when it is in one, else loaded.
    Reg into_gpr(const Value& v);
    Xmm into_xmm(const Value& v);
    // Loads `v` into a given scratch register.
    void load_to(Reg r, const Value& v);
    void load_to(Xmm x, const Value& v);
    // op dst, v: as an immediate, a register or a memory operand.
    void alu_with(Alu op, Reg dst, const Value& v, Size size);
    // Reads of `local` in the stack become values of their own before it
    // changes.
    void detach_local(std::uint32_t local);

    void sync_fuel_out() { a_.mov(at(kCtx, d::kCtxFuel), kFuel); }

    // --- traps -----------------------------------------------------------------
    // Leaves with `code` when `c` holds after the comparison just emitted.
    void trap_if(Cond c, jit::detail::TrapCode code, TrapArgs args = TrapArgs::None, std::uint32_t size = 0);
    void trap_now(jit::detail::TrapCode code);
    void emit_stubs();
    std::size_t new_label() {
        labels_.emplace_back();
        return labels_.size() - 1;
    }
    Label& label(std::size_t i) { return labels_[i]; }
    // Calls a helper of the runtime with the SysV convention.
    void call_helper(const void* fn);

    // --- control ---------------------------------------------------------------
    void move_values(std::size_t n, std::size_t to);
    void jump_to_bound_or_drop(std::size_t l);
    // Drops a jump to `l` that was the last thing emitted, `l` being bound
    // right after it.
    void drop_jump_just_before(std::size_t l);

    // --- operators ---------------------------------------------------------------
    void set_local(wabt::Index i, bool tee);
    // Around a call: the arguments' address, the callee's count of the
    // values below it and the depth; then the results in their slots.
    void begin_call(const wabt::FuncSignature& sig);
    void end_call(const wabt::FuncSignature& sig);
    // Calls the table's entry at byte offset `func` (8 times its index).
    void call_through_table(Reg func);
    // One more on this function's count of calls and loop iterations.
    void count_heat();
    // RAX = the effective address of an access, checked against the memory.
    void address(std::uint64_t offset, unsigned size);
    void gen_numeric(wabt::Opcode op);
    void int_binary(wabt::Opcode op, Size size);
    void store_value(const Mem& dst, const Value& v, wabt::Type as);
    void int_divide(wabt::Opcode op, Size size);
    void int_compare(Cond c, Size size);
    void float_binary(Sse op, Size size);
    void float_min_max(bool is_min, Size size);
    void float_compare(wabt::Opcode op, Size size);
    void float_unary_round(std::uint8_t mode, Size size);
    void canonicalise(Xmm x, Size size);
    void truncate(Size from, Size to, bool is_signed);
    // A conversion left to a C helper: its operand in xmm0 (as a double) or
    // rdi, its result in rax or xmm0.
    void convert_by_helper(const void* helper, wabt::Type to);
    void float_constant(Xmm x, double value, Size size);

    static constexpr std::size_t kWindow = 16;
    static constexpr Reg kGprPool[6] = {RSI, RDI, R8, R9, R10, R11};
    static constexpr Xmm kXmmPool[6] = {XMM2, XMM3, XMM4, XMM5, XMM6, XMM7};

    Assembler& a_;
    const wabt::Func& f_;
    std::uint32_t index_;
    ModuleLayout& layout_;
    const jit::detail::CompileControl* control_;
    std::uint32_t nparams_ = 0, nlocals_ = 0, total_locals_ = 0;
    std::size_t height_ = 0, max_height_ = 0;
    std::vector<Value> vstack_;
    std::vector<std::uint32_t> local_refs_;  // Local entries per local
    std::uint32_t gpr_used_ = 0, xmm_used_ = 0;  // bits over the pools
    std::uint64_t frame_ = 0;
    // Each call's moves of rsp: below its values, and back below the frame
    // (patched once the frame's size is known).
    struct CallRsp {
        std::uint32_t below_values, back;
        std::int32_t values;
    };
    std::vector<CallRsp> call_rsp_;
    // A frame holding less than this above a call's values keeps rsp where
    // it is: the stack saved is less than a page a frame.
    static constexpr std::int32_t kMinRspMove = 4096;
    std::vector<Label> labels_;
    std::vector<TrapStub> stubs_;
    std::map<std::tuple<int, std::uint64_t, int, std::uint32_t>, std::size_t> stub_index_;
    std::size_t exit_ = 0, out_of_fuel_ = 0;
    bool exit_reached_ = false;
    bool out_of_fuel_used_ = false;
    // Where the last jump emitted began.
    std::size_t trailing_jump_at_ = 0;
};

}  // namespace engine_plugins::wasm::baseline
