#pragma once

// The translation of one function body by the baseline compiler. Its
// structure follows the LLVM tier's translator step for step (constructs,
// labels, the pending fuel charge and where it is settled or checked), so
// that both charge and trap alike; only what is emitted differs.
//
// Frame, below the saved rbp:
//   [rbp - 8]            where the arguments came from and the results go
//   [rbp - 16]           the values of the frames below this one's parameters
//   [rbp - 24 - 8 i]     local i (parameters first)
//   [rsp + 8 h + 72]     operand stack slot h (growing upwards, so that a
//                        call's arguments lie in order for the callee)
//   [rsp, rsp + 72)      arguments and result of a host call
// Registers kept across the body and every call: r12 the context, r13 the
// memory's base, r14 the fuel (a signed count), r15 the memory's size in
// bytes, rbx the call depth. A call passes its arguments' address in rdi
// (the callee writes its results there too) and the callee's count of the
// values below it in rsi.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <wabt/ir.h>

#include "../llvm_engine/codegen.hpp"
#include "../llvm_engine/jit_runtime.hpp"
#include "x64_assembler.hpp"

namespace engine_plugins::wasm::baseline {

// Where each function's code starts, and the calls waiting for one.
struct ModuleLayout {
    std::vector<std::uint64_t> type_ids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> call_fixups;  // (rel32 field, function index)
};

class FuncCompiler {
public:
    FuncCompiler(Assembler& a, const wabt::Module& m, const wabt::Func& f, bool metered, ModuleLayout& layout,
                 const jit::detail::CompileControl* control);
    void compile();
    // The machine frame, return address and saved rbp included.
    std::uint64_t frame_bytes() const { return frame_ + 16; }

private:
    using Label = Assembler::Label;

    struct Target {
        std::size_t label;  // index into labels_ of the assembler label
        bool is_loop = false;
        std::size_t arity = 0;   // values a branch to it carries
        std::size_t height = 0;  // where they go
        bool reached = false;
        std::uint64_t header_seq = 0;
        std::uint64_t min_check = UINT64_MAX;
    };
    struct Construct {
        enum Kind : std::uint8_t { Body, Block, Loop, Then, Else };
        Construct(Kind k, const wabt::ExprList* l) : kind(k), list(l), next(l->begin()) {}
        Kind kind;
        const wabt::ExprList* list;
        wabt::ExprList::const_iterator next;
        const wabt::IfExpr* if_expr = nullptr;
        std::size_t else_label = 0;
        std::size_t param_count = 0;
        std::uint64_t carried = 0;
        std::uint64_t checked_before = 0;
        bool has_else = false;
        bool implicit_else = false;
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

    // --- frame ---------------------------------------------------------------
    Mem local(std::uint32_t i) const { return at(RBP, -24 - 8 * static_cast<std::int32_t>(i)); }
    Mem slot(std::size_t h) const { return at(RSP, kHostScratch + 8 * static_cast<std::int32_t>(h)); }
    Mem top(std::size_t back = 0) const { return slot(height_ - 1 - back); }
    void push() {
        ++height_;
        if (height_ > max_height_) max_height_ = height_;
    }
    void pop(std::size_t n = 1);

    // --- fuel ----------------------------------------------------------------
    void charge(std::uint64_t units) {
        if (metered_) pending_ += units;
    }
    void settle();
    // The pending charge plus, when `extra`, the cost in RAX.
    void check(bool extra = false);
    void take_charge_for(const Target& t);
    void enter_call();
    void sync_fuel_out() { a_.mov(at(R12, 16), R14); }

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
    void translate();
    void close_construct();
    void finish_body();
    void open_block(const wabt::Block& b, bool is_loop);
    void open_if(const wabt::IfExpr& e);
    Target& target_at(wabt::Index depth);
    void move_values(std::size_t n, std::size_t to);
    void branch_to(wabt::Index depth);
    void fall_to_end(Target& t);
    void end_target(Target& t);
    void jump_to_bound_or_drop(std::size_t l);

    // --- operators ---------------------------------------------------------------
    void gen(const wabt::Expr& e);
    void gen_call(wabt::Index func);
    void gen_call_indirect(const wabt::CallIndirectExpr& e);
    void gen_br_table(const wabt::BrTableExpr& e);
    // RAX = the effective address of an access, checked against the memory.
    void address(std::uint64_t offset, unsigned size);
    void gen_load(const wabt::LoadExpr& e);
    void gen_store(const wabt::StoreExpr& e);
    void gen_numeric(wabt::Opcode op);
    void int_binary(wabt::Opcode op, bool wide);
    void int_divide(wabt::Opcode op, bool wide);
    void int_compare(Cond c, bool wide);
    void float_binary(Sse op, bool dbl);
    void float_min_max(bool is_min, bool dbl);
    void float_compare(wabt::Opcode op, bool dbl);
    void float_unary_round(std::uint8_t mode, bool dbl);
    void canonicalise(Xmm x, bool dbl);
    void truncate(bool from_dbl, bool to_wide, bool is_signed);
    void saturate(const void* helper, bool from_dbl, bool to_wide);
    void float_constant(Xmm x, double value, bool dbl);

    static constexpr std::int32_t kHostScratch = 72;

    Assembler& a_;
    const wabt::Module& m_;
    const wabt::Func& f_;
    bool metered_;
    ModuleLayout& layout_;
    const jit::detail::CompileControl* control_;
    std::uint32_t nparams_ = 0, nlocals_ = 0, total_locals_ = 0;
    std::size_t height_ = 0, max_height_ = 0;
    std::uint64_t frame_ = 0;
    std::uint32_t frame_field_ = 0;
    std::vector<Label> labels_;
    std::vector<Target> targets_;
    std::vector<Construct> constructs_;
    std::vector<TrapStub> stubs_;
    std::map<std::tuple<int, std::uint64_t, int, std::uint32_t>, std::size_t> stub_index_;
    std::size_t exit_ = 0, out_of_fuel_ = 0;
    bool exit_reached_ = false;
    bool out_of_fuel_used_ = false;
    bool reachable_ = true;
    std::uint64_t pending_ = 0;
    std::uint64_t check_seq_ = 0;
    std::uint64_t last_check_ = 0;
    // The label whose jump was the last thing emitted, and where it began.
    std::size_t trailing_jump_label_ = SIZE_MAX;
    std::size_t trailing_jump_at_ = 0;
};

}  // namespace engine_plugins::wasm::baseline
