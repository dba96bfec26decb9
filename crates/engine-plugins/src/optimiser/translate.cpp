// WebAssembly to LLVM IR, one function at a time, from wabt's module tree.
//
// Operands live in SSA values during translation, and so do the values a
// branch hands to a block's end or a loop's start (phis of the target);
// locals are stack slots that mem2reg turns into registers.
// Traps call a helper that leaves the run with longjmp: compiled frames hold
// nothing that needs unwinding.

#include "translate.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <llvm/Analysis/ValueTracking.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/KnownBits.h>

#include <wabt/cast.h>
#include <wabt/ir.h>

#include "engine_plugins/fuel_costs.hpp"
#include "../jit/context.hpp"
#include "../jit/limits.hpp"
#include "../jit/module_ir.hpp"
#include "../jit/runtime_helpers.hpp"
#include "../jit/structured_walk.hpp"
#include "../wabt_types.hpp"

namespace engine_plugins::wasm::jit::detail {

namespace {

using wabt::ExprType;
using O = wabt::Opcode;

[[noreturn]] void unsupported(const std::string& what) { throw Unsupported(what); }

// The IR type of each C++ type the runtime's helpers take or return.
template <class T>
llvm::Type* ir_type(llvm::LLVMContext& C) {
    // Resolved per helper parameter at compile time: void stays void, every pointer becomes the
    // untyped i8 pointer, and an integer becomes an IR integer of the same byte width, so a 4-byte
    // int32_t maps to i32; any other C++ type stops the build at the static_assert.
    if constexpr (std::is_void_v<T>) {
        return llvm::Type::getVoidTy(C);
    } else if constexpr (std::is_pointer_v<T>) {
        return llvm::Type::getInt8PtrTy(C);
    } else {
        static_assert(std::is_integral_v<T>, "helpers take pointers and integers");
        return llvm::Type::getIntNTy(C, 8 * sizeof(T));
    }
}
// The helper's own C++ function type is deduced from a null pointer of that type, so each declared
// helper's IR signature follows its C++ declaration; no helper is declared variadic.
template <class R, class... A>
llvm::FunctionType* ir_signature(llvm::LLVMContext& C, R (*)(A...)) {
    return llvm::FunctionType::get(ir_type<R>(C), {ir_type<A>(C)...}, false);
}

// Holds what all bodies share: the cached IR types, one llvm::Function per function index, and the
// runtime helpers. FuncGen borrows it for each body. type_ids_, frame_bound_ and defined_ are
// references, so the facts and the defined flags passed in must outlive it.
class ModuleGen {
public:
    // Defines the functions `defined` names, and every import, and calls
    // the others through the run's table.
    ModuleGen(const wabt::Module& m, const ModuleFacts& facts, bool metered, llvm::LLVMContext& C, llvm::Module& M,
              const std::vector<bool>& defined, const CompileControl* control)
        : m_(m), metered_(metered), C_(C), M_(M), type_ids_(facts.type_ids), frame_bound_(facts.frame_bound),
          defined_(defined), control_(control) {
        // The types are fetched once so that code such as from_slot and to_slot can tell a value's
        // type by comparing pointers.
        i1_ = llvm::Type::getInt1Ty(C);
        i8_ = llvm::Type::getInt8Ty(C);
        i32_ = llvm::Type::getInt32Ty(C);
        i32t_ = llvm::IntegerType::getInt32Ty(C);
        i64_ = llvm::Type::getInt64Ty(C);
        f32_ = llvm::Type::getFloatTy(C);
        f64_ = llvm::Type::getDoubleTy(C);
        void_ = llvm::Type::getVoidTy(C);
        ptr_ = llvm::Type::getInt8PtrTy(C);
        // A memory never shrinks below the size it starts with.
        if (!m.memories.empty()) min_memory_bytes_ = m.memories[0]->page_limits.initial * WASM_PAGE_BYTES;
    }

    // Must run before define_all: bodies look their callees up in funcs_ and call through the
    // helper pointers it sets.
    void declare_all();
    void define_all();
    // The table entry "t<index>" of each function defined here (a TableFn).
    void define_table_entries();
    // Imports count as defined in every part, since each gets a host stub here; other indices only
    // when flagged in defined_, and an index at or past defined_'s end counts as not defined.
    bool defines(std::size_t func) const {
        return func < m_.num_func_imports || (func < defined_.size() && defined_[func]);
    }
    // The i64 slot's bits as a value of `t`, and back.
    llvm::Value* from_slot(llvm::IRBuilder<>& B, llvm::Value* bits, llvm::Type* t) const {
        // A value crosses the table in one 64-bit slot: an i32 in the low half, an f32 as its bit
        // pattern in the low half, an f64 as its bits, an i64 as it is. For example an i32 of -1
        // sits in the slot as 0x00000000FFFFFFFF and the truncation gives -1 back.
        if (t == i32_) return B.CreateTrunc(bits, i32_);
        if (t == f32_) return B.CreateBitCast(B.CreateTrunc(bits, i32_), f32_);
        if (t == f64_) return B.CreateBitCast(bits, f64_);
        return bits;
    }
    llvm::Value* to_slot(llvm::IRBuilder<>& B, llvm::Value* v) const {
        llvm::Type* t = v->getType();
        // The high half is filled with zeros; from_slot reads only the low half for 32-bit types,
        // so nothing depends on those zeros.
        if (t == i32_) return B.CreateZExt(v, i64_);
        if (t == f32_) return B.CreateZExt(B.CreateBitCast(v, i32_), i64_);
        if (t == f64_) return B.CreateBitCast(v, i64_);
        return v;
    }
    // The table convention of context.hpp.
    llvm::FunctionType* table_fn_type() const {
        // Parameters are (context, fuel, depth, pointer to the argument slots, values below the
        // frame) and the result is {fuel, depth}; results come back through the same slots. The
        // context is not returned, so a caller using this convention keeps the one it had.
        return llvm::FunctionType::get(llvm::StructType::get(C_, {i64_, i64_}),
                                       {ptr_, i64_, i64_, i64_->getPointerTo(), i64_}, false);
    }
    // Throws once the compile has been cancelled through control_; FuncGen's poll forwards here,
    // so cancellation is seen while a body is being walked.
    void poll() const { throw_if_cancelled(control_); }

    llvm::Type* ltype(wabt::Type t) const {
        // Only the four number types have an IR type; any other value type met in a signature, a
        // local or a global ends the compile as unsupported.
        switch (static_cast<wabt::Type::Enum>(t)) {
            case wabt::Type::I32: return i32_;
            case wabt::Type::I64: return i64_;
            case wabt::Type::F32: return f32_;
            case wabt::Type::F64: return f64_;
            default: unsupported(std::string("values of type ") + t.GetName());
        }
    }

    // Every function takes (context, fuel, depth, values below its frame,
    // parameters...) and returns (fuel, depth, context, results...): the
    // counters stay in registers across calls, and so do the depth and the
    // context, which come back from the callee as they went in, so that the
    // caller need not keep them in registers its callee must save. Four
    // integer results fit in registers with this convention (LLVM's Swift
    // convention on x86-64; nothing else of it is used); more go through
    // memory, which is slower but the same.
    static constexpr unsigned kFixedParams = 4;
    // The three fixed results lead every result struct, so a function's WebAssembly results start
    // at this index, just as its WebAssembly parameters start at kFixedParams.
    static constexpr unsigned kFixedResults = 3;
    static constexpr llvm::CallingConv::ID kCallingConv = llvm::CallingConv::Swift;
    // For a signature (i32, f64) -> f32 this builds parameters {ptr, i64, i64, i64, i32, f64} and
    // the result struct {i64, i64, ptr, f32}.
    llvm::FunctionType* fn_type(const wabt::FuncSignature& sig) const {
        std::vector<llvm::Type*> params{ptr_, i64_, i64_, i64_};
        for (auto t : sig.param_types) params.push_back(ltype(t));
        std::vector<llvm::Type*> results{i64_, i64_, ptr_};
        for (auto t : sig.result_types) results.push_back(ltype(t));
        return llvm::FunctionType::get(llvm::StructType::get(C_, results), params, false);
    }

    const wabt::Module& m_;
    bool metered_;
    llvm::LLVMContext& C_;
    llvm::Module& M_;
    llvm::Type *i1_, *i8_, *i32_, *i64_, *f32_, *f64_, *void_;
    llvm::PointerType* ptr_;
    llvm::IntegerType* i32t_;
    // Indexed by function index, imports first; a null entry marks a function this part does not
    // define, which call() reaches through table_call.
    std::vector<llvm::Function*> funcs_;
    const std::vector<std::uint64_t>& type_ids_;
    // Handed to every StructuredWalk; module_facts computes it with frame_values_bound.
    const std::uint64_t frame_bound_;
    // Stays zero for a module without memory, so effective_address then never takes its unchecked
    // path.
    std::uint64_t min_memory_bytes_ = 0;
    const std::vector<bool>& defined_;
    const CompileControl* control_;
    // Set by declare_all from the helper list; null before it runs.
    llvm::Function *trap_ = nullptr, *host_ = nullptr, *grow_ = nullptr, *fill_ = nullptr, *copy_ = nullptr,
                   *init_ = nullptr, *drop_ = nullptr;
};

// The translation of one function body.
// What a branch target and an if's else-arm are in LLVM's terms: a block
// whose phis take what the branches to it carry.
struct PhiTarget {
    llvm::BasicBlock* bb = nullptr;  // a loop's header, or the block's end
    // One phi per value the target receives, in stack order; each branch into bb adds its incoming
    // values from its own block.
    std::vector<llvm::PHINode*> phis;
};
struct ElseArm {
    // Where the condition's false edge goes; for an if without an else it is the if's end block
    // itself.
    llvm::BasicBlock* bb = nullptr;
    // The if's parameters as they stood at the condition; the then arm consumes them, so
    // push_params pushes them again when the else arm starts.
    std::vector<llvm::Value*> params;
};

// StructuredWalk drives the body in order and calls the hooks below; FuncGen keeps the operand
// stack as SSA values, the stack slots for locals and counters, and the shared trap and
// out-of-fuel blocks.
class FuncGen : public StructuredWalk<FuncGen, PhiTarget, ElseArm> {
public:
    FuncGen(ModuleGen& g, const wabt::Func& f, llvm::Function* fn)
        : StructuredWalk(g.m_, f, g.metered_, g.frame_bound_), g_(g), f_(f), fn_(fn), B_(g.C_), md_(g.C_) {}

    void run();

private:
    friend class StructuredWalk<FuncGen, PhiTarget, ElseArm>;

    // --- what the walk asks of it -------------------------------------------
    using NotTaken = llvm::BasicBlock*;
    std::size_t stack_height() const { return stack_.size(); }
    // Subtracts a charge with no test for running out, unlike emit_check; the walk decides which
    // of the two it asks for.
    void emit_settle(std::uint64_t n) {
        llvm::Value* left = B_.CreateSub(B_.CreateLoad(g_.i64_, fuel_), llvm::ConstantInt::get(g_.i64_, n));
        B_.CreateStore(left, fuel_);
    }
    void emit_check(std::uint64_t n) { take_or_run_out(llvm::ConstantInt::get(g_.i64_, n)); }
    // n is the static part of the charge and cost an i64 computed at run time, as grow_cost and
    // bulk_cost build it; with n == 0 the add is left out.
    void emit_check_dynamic(std::uint64_t n, llvm::Value* cost) {
        take_or_run_out(n ? B_.CreateAdd(llvm::ConstantInt::get(g_.i64_, n), cost) : cost);
    }
    // Tests the incoming depth rather than the slot (see depth_in_): with depth_in_ equal to
    // MAX_CALL_DEPTH the frame traps as stack exhausted before its body runs.
    void emit_depth_check() {
        trap_if(B_.CreateICmpUGE(depth_in_, llvm::ConstantInt::get(g_.i64_, MAX_CALL_DEPTH)), kStackExhausted);
    }
    // With frame_base_ at 100 and frame_values 30 this traps only when 130 exceeds
    // MAX_VALUE_STACK; the comparison is unsigned.
    void emit_value_stack_check(std::uint64_t frame_values) {
        trap_if(B_.CreateICmpUGT(B_.CreateAdd(frame_base_, llvm::ConstantInt::get(g_.i64_, frame_values)),
                                 llvm::ConstantInt::get(g_.i64_, MAX_VALUE_STACK)),
                kStackExhausted);
    }
    // WebAssembly conditions are i32 values, and any nonzero value counts as true.
    llvm::Value* take_condition() { return B_.CreateICmpNE(pop(), llvm::ConstantInt::get(g_.i32_, 0)); }
    // For br_if: code for the taken edge goes into the current insertion point so the walk can
    // emit the branch there, while not_taken is handed back for continue_at.
    void branch_unless(llvm::Value* cond, llvm::BasicBlock*& not_taken) {
        llvm::BasicBlock* taken = block("br_if_taken");
        not_taken = block("br_if_not");
        B_.CreateCondBr(cond, taken, not_taken);
        B_.SetInsertPoint(taken);
    }
    void continue_at(llvm::BasicBlock*& not_taken) { B_.SetInsertPoint(not_taken); }
    void begin_loop(Target& t);
    // A block's end gets one phi per result type; branches and the fall-through fill them.
    void begin_block(Target& t) {
        t.data.bb = block("block_end");
        t.data.phis = phis_at(t.data.bb, t.types);
    }
    void begin_if(Target& t, Construct& c, llvm::Value* cond, bool else_is_end);
    void begin_else(Construct& c) { B_.SetInsertPoint(c.else_data.bb); }
    void carry_values(Target& t);
    void take_values(Target& t);
    // carry_values or take_values must have added this block's incoming values to the target's
    // phis before the branch is made.
    void jump_to(Target& t) { B_.CreateBr(t.data.bb); }
    // Trims the operand stack to a construct's height, for instance after an unconditional branch
    // leaves values nothing will read.
    void set_height(std::size_t h) { stack_.resize(h); }
    void join_at(Target& t) {
        B_.SetInsertPoint(t.data.bb);
        // After an end the block's results are its phis, so they replace whatever the arms left on
        // the stack.
        for (auto* phi : t.data.phis) push(phi);
    }
    void drop_target(Target& t) {
        // For a target nothing branched to: its phis have no incoming values and the block has no
        // predecessors, so both are removed.
        for (auto* phi : t.data.phis) phi->eraseFromParent();
        t.data.bb->eraseFromParent();
    }
    void push_params(Construct& c) {
        for (llvm::Value* p : c.else_data.params) push(p);
    }
    void finish_body(Target& t);
    void poll() const { g_.poll(); }

    // --- the operators' hooks -----------------------------------------------
    void drop() { pop(); }
    llvm::Value* br_table_index() { return pop(); }
    void br_table(const wabt::BrTableExpr& bt, llvm::Value* index);
    void ret();
    void unreachable() {
        // Fuel is written back first so that the context records what was spent up to the trap.
        sync_fuel_out();
        call_trap(kUnreachable);
    }
    void call(wabt::Index func, const wabt::FuncSignature& sig);
    void call_indirect(const wabt::CallIndirectExpr& e, const wabt::FuncSignature& sig, wabt::Index type_index);
    // A call through the run's table of function `func` (an i64).
    void table_call(llvm::Value* func, const wabt::FuncSignature& sig);
    void constant(wabt::Type t, std::uint64_t bits);
    void local_get(wabt::Index i);
    void local_set(wabt::Index i) { set_local(i, false); }
    void local_tee(wabt::Index i) { set_local(i, true); }
    // Loaded with no NaN mark: global_set made the stored bits canonical already.
    void global_get(wabt::Index g) { push(B_.CreateLoad(g_.ltype(g_.m_.globals[g]->type), global(g))); }
    // A global's bits are visible outside the expression, so the value is made canonical before it
    // is stored.
    void global_set(wabt::Index g) { B_.CreateStore(canon(pop()), global(g)); }
    void select();
    void load(const wabt::LoadExpr& e);
    // The value to store and where, checked.
    std::pair<llvm::Value*, llvm::Value*> store_address(const wabt::StoreExpr& e);
    void store(const wabt::StoreExpr& e, std::pair<llvm::Value*, llvm::Value*> at);
    void numeric(wabt::ExprType kind, O op);
    void memory_size() {
        // mem_size_ holds bytes; shifting right by 16 divides by the 65536-byte WebAssembly page,
        // so 131072 bytes gives 2 pages.
        push(B_.CreateTrunc(B_.CreateLShr(B_.CreateLoad(g_.i64_, mem_size_), 16), g_.i32_));
    }
    llvm::Value* grow_cost();
    void memory_grow();
    llvm::Value* bulk_cost();
    void bulk_memory(const wabt::Expr& e);
    void data_drop(wabt::Index segment) {
        B_.CreateCall(g_.drop_, {ctx(), llvm::ConstantInt::get(g_.i32_, segment)});
    }

    // fuel -= cost, leaving as out of fuel when that goes below zero.
    void take_or_run_out(llvm::Value* cost) {
        // The comparison is signed: with fuel 5 and cost 7 the remainder is -2 and the run leaves
        // as out of fuel, while fuel 7 and cost 7 leaves 0 and continues. The new fuel is stored
        // only on the continuing path.
        llvm::Value* left = B_.CreateSub(B_.CreateLoad(g_.i64_, fuel_), cost);
        llvm::BasicBlock* cont = block("run");
        B_.CreateCondBr(B_.CreateICmpSLT(left, llvm::ConstantInt::get(g_.i64_, 0)), out_of_fuel_block(), cont, cold());
        B_.SetInsertPoint(cont);
        B_.CreateStore(left, fuel_);
    }
    llvm::BasicBlock* out_of_fuel_block() {
        // One out-of-fuel block per function, built on first need with the insertion point saved
        // and restored so the caller carries on where it was; it zeroes the context's fuel before
        // trapping.
        if (!oof_) {
            auto saved = B_.saveIP();
            oof_ = block("out_of_fuel");
            B_.SetInsertPoint(oof_);
            B_.CreateStore(llvm::ConstantInt::get(g_.i64_, 0), ctx_field(kCtxFuel, g_.i64_));
            call_trap(kOutOfFuel);
            B_.restoreIP(saved);
        }
        return oof_;
    }

    // --- helpers ------------------------------------------------------------
    llvm::MDNode* cold() { return md_.createBranchWeights(1, 1u << 20); }
    llvm::BasicBlock* block(const char* name) { return llvm::BasicBlock::Create(g_.C_, name, fn_); }
    // Loaded from its slot at each use because every call hands the context back anew; mem2reg
    // turns these loads into SSA values.
    llvm::Value* ctx() { return B_.CreateLoad(g_.ptr_, ctx_); }
    llvm::Value* depth() { return B_.CreateLoad(g_.i64_, depth_); }
    // offset is a byte offset into the context; the result is a pointer typed for the field being
    // read or written.
    llvm::Value* ctx_field(unsigned offset, llvm::Type* type) {
        llvm::Value* p = B_.CreateConstInBoundsGEP1_64(g_.i8_, ctx(), offset);
        return B_.CreateBitCast(p, type->getPointerTo());
    }
    void sync_fuel_out() {
        // In unmetered code the context's fuel is left as it was.
        if (g_.metered_) B_.CreateStore(B_.CreateLoad(g_.i64_, fuel_), ctx_field(kCtxFuel, g_.i64_));
    }
    void reload_memory_size() {
        // Calls and memory.grow can change the memory's size, so the cached size is reloaded after
        // them; the base stays as loaded at entry.
        if (mem_size_) B_.CreateStore(B_.CreateLoad(g_.i64_, ctx_field(kCtxMemSize, g_.i64_)), mem_size_);
    }
    // Details left out are passed as zero; the block ends in unreachable because the trap helper
    // is declared noreturn and leaves the run.
    void call_trap(TrapCode code, llvm::Value* a = nullptr, llvm::Value* b = nullptr, llvm::Value* c = nullptr) {
        auto* zero = llvm::ConstantInt::get(g_.i64_, 0);
        B_.CreateCall(g_.trap_, {ctx(), llvm::ConstantInt::get(g_.i32_, code), a ? a : zero, b ? b : zero,
                                 c ? c : zero});
        B_.CreateUnreachable();
    }
    // Leaves with `code` when `cond` holds. The charge pending here, the
    // trapping operator's included, goes along: the trap block takes it, or
    // ends the call as out of fuel when it cannot, which is what counting
    // operator by operator gives since nothing observable happened since the
    // last charge. So a check that can trap costs no fuel check of its own.
    // One block per kind of trap and function, its details arriving through
    // phis: a block per site would make the backend's time grow badly.
    void trap_if(llvm::Value* cond, TrapCode code, llvm::Value* a = nullptr, llvm::Value* b = nullptr,
                 llvm::Value* c = nullptr) {
        // std::map default-constructs the entry on first use of a code, leaving bb null until the
        // block is built.
        TrapBlock& t = trap_blocks_[code];
        llvm::BasicBlock* here = B_.GetInsertBlock();
        // The first site for a code builds the shared block: three detail phis and, in metered
        // code, a cost phi charged through take_or_run_out, so a site whose charge cannot be paid
        // becomes out of fuel instead of this trap.
        if (!t.bb) {
            auto saved = B_.saveIP();
            t.bb = block("trap");
            B_.SetInsertPoint(t.bb);
            t.a = B_.CreatePHI(g_.i64_, 4);
            t.b = B_.CreatePHI(g_.i64_, 4);
            t.c = B_.CreatePHI(g_.i64_, 4);
            if (g_.metered_) {
                t.cost = B_.CreatePHI(g_.i64_, 4);
                take_or_run_out(t.cost);
            }
            sync_fuel_out();
            B_.CreateCall(g_.trap_, {ctx(), llvm::ConstantInt::get(g_.i32_, code), t.a, t.b, t.c});
            B_.CreateUnreachable();
            B_.restoreIP(saved);
        }
        // Each site adds its own incoming values, zeros for absent details and the charge pending
        // at this site for the cost phi.
        auto* zero = llvm::ConstantInt::get(g_.i64_, 0);
        t.a->addIncoming(a ? a : zero, here);
        t.b->addIncoming(b ? b : zero, here);
        t.c->addIncoming(c ? c : zero, here);
        if (t.cost) t.cost->addIncoming(llvm::ConstantInt::get(g_.i64_, pending_), here);
        // cond true goes to the trap block; the fresh ok block becomes the insertion point for the
        // code that follows.
        llvm::BasicBlock* cont = block("ok");
        B_.CreateCondBr(cond, t.bb, cont, cold());
        B_.SetInsertPoint(cont);
    }

    llvm::Value* pop() {
        // An underflow ends the compile as unsupported rather than reading an operand that is not
        // there.
        if (stack_.empty()) unsupported("operand stack underflow");
        llvm::Value* v = stack_.back();
        stack_.pop_back();
        return v;
    }
    void push(llvm::Value* v) {
        stack_.push_back(v);
        // max_height_ records the deepest the operand stack has been.
        max_height_ = std::max(max_height_, stack_.size());
    }


    llvm::Value* intrinsic(llvm::Intrinsic::ID id, std::vector<llvm::Type*> types, std::vector<llvm::Value*> args) {
        // Declares the overloaded intrinsic for the given types in M_, or finds it when already
        // declared, then calls it at the insertion point.
        llvm::Function* f = llvm::Intrinsic::getDeclaration(&g_.M_, id, types);
        return B_.CreateCall(f, args);
    }

    // --- translation --------------------------------------------------------
    std::vector<llvm::PHINode*> phis_at(llvm::BasicBlock* bb, const std::vector<wabt::Type>& types);
    void gen_call(llvm::FunctionType* type, llvm::Value* target, std::size_t nargs);
    void set_local(wabt::Index i, bool tee);
    llvm::Value* global(wabt::Index g) {
        llvm::Value* base = B_.CreateLoad(g_.ptr_, ctx_field(kCtxGlobals, g_.ptr_));
        // Each global takes 8 bytes whatever its type, so global 3 sits at byte 24; a 32-bit
        // global uses the first four bytes of its eight.
        return B_.CreateBitCast(B_.CreateConstInBoundsGEP1_64(g_.i8_, base, g * 8ull),
                                g_.ltype(g_.m_.globals[g]->type)->getPointerTo());
    }
    llvm::Value* effective_address(llvm::Value* addr, std::uint64_t offset, unsigned size);
    void gen_binary(O op);
    void gen_unary(O op);
    void gen_compare(O op);
    void gen_convert(O op);
    llvm::Value* trunc_checked(llvm::Value* x, llvm::Type* to, bool is_signed);
    llvm::Value* fminmax(llvm::Value* a, llvm::Value* b, bool is_min);
    llvm::Value* arith(llvm::Value* r);
    llvm::Value* nan_flag(llvm::Value* v);
    llvm::Value* canon(llvm::Value* v);
    llvm::Constant* canonical_nan(llvm::Type* t) const;

    ModuleGen& g_;
    const wabt::Func& f_;
    llvm::Function* fn_;
    llvm::IRBuilder<> B_;
    llvm::MDBuilder md_;
    // The context and the depth, in slots: each call hands them back anew.
    llvm::AllocaInst* ctx_ = nullptr;
    llvm::Value* mem_ = nullptr;        // the memory's base, fixed for the instance
    // The current memory size in bytes; null when the module has no memory.
    llvm::AllocaInst* mem_size_ = nullptr;
    // Keyed by the constant effective address, so each such address gets a single GEP shared by
    // every access in the function.
    std::unordered_map<std::uint64_t, llvm::Value*> constant_addresses_;
    // The remaining fuel; loaded from the argument at entry, handed to each callee and returned at
    // exit.
    llvm::AllocaInst* fuel_ = nullptr;
    llvm::Value* frame_base_ = nullptr;  // values below this frame's parameters
    llvm::AllocaInst* depth_ = nullptr;  // active frames, this one included
    // The same as it came in: the depth tests use it, so that the optimiser
    // sees that a test passed before passes again later in the frame.
    llvm::Value* depth_in_ = nullptr;
    // The shared out-of-fuel block, built by out_of_fuel_block.
    llvm::BasicBlock* oof_ = nullptr;
    // A trap block with its detail phis and, when metered, the phi of the charge each site hands
    // on.
    struct TrapBlock {
        llvm::BasicBlock* bb = nullptr;
        llvm::PHINode *a = nullptr, *b = nullptr, *c = nullptr, *cost = nullptr;
    };
    // Keyed by trap code, one block per kind of trap in the function.
    std::map<int, TrapBlock> trap_blocks_;
    // Every return and the end of the body branch here; its phis hold the function's results.
    llvm::BasicBlock* exit_ = nullptr;
    // Stays false when no path reaches the exit, for instance when the body ends in unreachable;
    // run then erases the exit block.
    bool exit_reached_ = false;
    // One slot per local index, parameters first and declared locals after, so a WebAssembly local
    // index indexes it directly.
    std::vector<llvm::AllocaInst*> locals_;
    // Per float local, whether it may hold an arithmetic NaN not yet made
    // canonical; null for other locals.
    std::vector<llvm::AllocaInst*> nan_shadow_;
    // An i1 per float SSA value: constant true for arithmetic results, the loaded shadow for a
    // local.get; a value absent from the map counts as not marked.
    std::unordered_map<llvm::Value*, llvm::Value*> nan_flag_;
    // The function's results, as phis of its exit block.
    std::vector<llvm::PHINode*> exit_phis_;
    // The operand stack as SSA values; the walk's heights are sizes of this vector.
    std::vector<llvm::Value*> stack_;
    std::size_t max_height_ = 0;
};

// Order matters: slots and initial stores first, then the frame base and memory, then the exit
// block and the walk, and last the return and the terminators of dead blocks.
void FuncGen::run() {
    const std::size_t nparams = f_.GetNumParams();
    const std::size_t nlocals = f_.GetNumLocals();
    llvm::BasicBlock* entry = block("entry");
    B_.SetInsertPoint(entry);
    auto arg = fn_->arg_begin();
    llvm::Value* ctx_in = &*arg++;
    llvm::Value* fuel_in = &*arg++;
    depth_in_ = &*arg++;
    // Values below this frame, its parameters included: the caller's gen_call counts its arguments
    // into it.
    llvm::Value* vtop = &*arg++;

    // Slots first, in the entry block, so that mem2reg sees them all.
    llvm::IRBuilder<> AB(entry, entry->begin());
    // AB appends to the still-empty entry block before any store is emitted, so all slots lead it.
    fuel_ = AB.CreateAlloca(g_.i64_, nullptr, "fuel");
    ctx_ = AB.CreateAlloca(g_.ptr_, nullptr, "ctx");
    depth_ = AB.CreateAlloca(g_.i64_, nullptr, "depth");
    if (!g_.m_.memories.empty()) mem_size_ = AB.CreateAlloca(g_.i64_, nullptr, "mem_size");
    for (std::size_t i = 0; i < nparams + nlocals; ++i) {
        llvm::Type* t = g_.ltype(f_.GetLocalType(static_cast<wabt::Index>(i)));
        locals_.push_back(AB.CreateAlloca(t));
        // Float locals get a shadow flag; other locals keep a null entry so the vector lines up
        // with locals_.
        nan_shadow_.push_back(t->isFloatingPointTy() ? AB.CreateAlloca(g_.i1_) : nullptr);
    }

    // Arguments reach the slots in order; their shadows start false since callers make arguments
    // canonical before passing them.
    for (std::size_t i = 0; i < nparams; ++i) B_.CreateStore(&*arg++, locals_[i]);
    for (auto* shadow : nan_shadow_) {
        if (shadow) B_.CreateStore(llvm::ConstantInt::getFalse(g_.C_), shadow);
    }
    for (std::size_t i = nparams; i < nparams + nlocals; ++i) {
        // Declared locals start at the zero of their type, as WebAssembly requires.
        B_.CreateStore(llvm::Constant::getNullValue(locals_[i]->getAllocatedType()), locals_[i]);
    }
    B_.CreateStore(fuel_in, fuel_);
    B_.CreateStore(ctx_in, ctx_);
    B_.CreateStore(depth_in_, depth_);
    // If a caller passes 18 as the values below and this function has 2 parameters, frame_base_ is
    // 16.
    frame_base_ = B_.CreateSub(vtop, llvm::ConstantInt::get(g_.i64_, nparams));
    if (mem_size_) {
        // The memory's base is loaded once; effective_address places its shared constant addresses
        // right after this load.
        mem_ = B_.CreateLoad(g_.ptr_, ctx_field(kCtxMem, g_.ptr_));
        reload_memory_size();
    }

    exit_ = block("exit");
    exit_phis_ = phis_at(exit_, f_.decl.sig.result_types);
    // The body acts as a block whose results are the function's; its end block feeds the exit phis
    // through finish_body.
    Target body;
    body.arity = f_.decl.sig.result_types.size();
    body.types = f_.decl.sig.result_types;
    body.data.bb = block("end");
    body.data.phis = phis_at(body.data.bb, body.types);
    walk(std::move(body));
    // The return struct carries the fuel left, the depth and context as they came in, then the
    // results from the exit phis.
    if (exit_reached_) {
        B_.SetInsertPoint(exit_);
        llvm::Value* r = llvm::UndefValue::get(fn_->getReturnType());
        r = B_.CreateInsertValue(r, B_.CreateLoad(g_.i64_, fuel_), 0);
        r = B_.CreateInsertValue(r, depth(), 1);
        r = B_.CreateInsertValue(r, ctx(), 2);
        for (unsigned i = 0; i < exit_phis_.size(); ++i) {
            r = B_.CreateInsertValue(r, exit_phis_[i], i + ModuleGen::kFixedResults);
        }
        B_.CreateRet(r);
    } else {
        // Nothing reached the exit, so its phis and block are removed rather than left without
        // predecessors.
        for (auto* phi : exit_phis_) phi->eraseFromParent();
        exit_->eraseFromParent();
    }
    // Blocks left without terminator are dead continuations.
    for (auto& bb : *fn_) {
        // Such blocks, for example the continuation after an unconditional branch, get unreachable
        // so that every block has a terminator.
        if (!bb.getTerminator()) {
            B_.SetInsertPoint(&bb);
            B_.CreateUnreachable();
        }
    }
}

std::vector<llvm::PHINode*> FuncGen::phis_at(llvm::BasicBlock* bb, const std::vector<wabt::Type>& types) {
    std::vector<llvm::PHINode*> phis;
    // Two incoming values are reserved per phi; each phi is appended to bb, which holds nothing
    // yet when this is called.
    for (auto t : types) phis.push_back(llvm::PHINode::Create(g_.ltype(t), 2, "", bb));
    return phis;
}

void FuncGen::finish_body(Target& t) {
    // The body's result phis flow into the exit phis from the current block; the operand stack is
    // emptied since nothing follows the body.
    for (std::size_t i = 0; i < t.data.phis.size(); ++i) {
        exit_phis_[i]->addIncoming(t.data.phis[i], B_.GetInsertBlock());
    }
    stack_.clear();
    B_.CreateBr(exit_);
    exit_reached_ = true;
}

// A block's target takes its results, a loop's its parameters.
void FuncGen::carry_values(Target& t) {
    // Values stay on the stack because the not-taken path of a br_if still needs them. With the
    // stack [x, y, z] and a one-value target, z made canonical becomes the incoming value from
    // this block.
    const std::size_t n = t.data.phis.size();
    if (stack_.size() < n) unsupported("operand stack underflow at a branch");
    std::vector<llvm::Value*> values;
    for (std::size_t i = 0; i < n; ++i) values.push_back(canon(stack_[stack_.size() - n + i]));
    llvm::BasicBlock* from = B_.GetInsertBlock();
    for (std::size_t i = 0; i < n; ++i) t.data.phis[i]->addIncoming(values[i], from);
}

void FuncGen::take_values(Target& t) {
    // Pops the target's values, filling from the last so they keep stack order, e.g. [x, y] with
    // two phis gives x to phi 0 and y to phi 1.
    const std::size_t n = t.data.phis.size();
    if (stack_.size() < n) unsupported("operand stack underflow at an end");
    std::vector<llvm::Value*> values(n);
    for (std::size_t i = n; i-- > 0;) values[i] = canon(pop());
    llvm::BasicBlock* from = B_.GetInsertBlock();
    for (std::size_t i = 0; i < n; ++i) t.data.phis[i]->addIncoming(values[i], from);
}

// With the stack [a, b, c], a loop at height 1 and two parameters, b and c enter the header's phis
// from the current block, and the stack becomes [a, phi0, phi1] for the loop body.
void FuncGen::begin_loop(Target& t) {
    t.data.bb = block("loop");
    t.data.phis = phis_at(t.data.bb, t.types);
    const std::size_t np = t.data.phis.size();
    std::vector<llvm::Value*> entry_values;
    for (std::size_t i = 0; i < np; ++i) entry_values.push_back(canon(stack_[t.height + i]));
    for (std::size_t i = 0; i < np; ++i) t.data.phis[i]->addIncoming(entry_values[i], B_.GetInsertBlock());
    B_.CreateBr(t.data.bb);
    B_.SetInsertPoint(t.data.bb);
    stack_.resize(t.height);
    for (auto* phi : t.data.phis) push(phi);
}

void FuncGen::begin_if(Target& t, Construct& c, llvm::Value* cond, bool else_is_end) {
    // The top param_types.size() values are copied before the then arm can consume them.
    c.else_data.params.assign(stack_.end() - static_cast<std::ptrdiff_t>(c.param_types.size()), stack_.end());
    t.data.bb = block("if_end");
    t.data.phis = phis_at(t.data.bb, t.types);
    llvm::BasicBlock* then_bb = block("then");
    // Without an else the false edge goes straight to the end block.
    c.else_data.bb = else_is_end ? t.data.bb : block("else");
    B_.CreateCondBr(cond, then_bb, c.else_data.bb);
    B_.SetInsertPoint(then_bb);
}

void FuncGen::gen_call(llvm::FunctionType* type, llvm::Value* target, std::size_t nargs) {
    // Arguments are popped from the last, so they fill the slots after the fixed ones in order.
    std::vector<llvm::Value*> args(nargs + ModuleGen::kFixedParams);
    for (std::size_t i = nargs; i > 0; --i) args[ModuleGen::kFixedParams + i - 1] = canon(pop());
    // Values this frame holds above frame_base_: parameters and locals, what remains on the stack,
    // and the arguments. With frame_base_ 10, three locals and parameters, three values left and
    // two arguments, the callee gets 18.
    const std::uint64_t frame = f_.GetNumParamsAndLocals() + stack_.size() + nargs;
    args[0] = ctx();
    args[1] = B_.CreateLoad(g_.i64_, fuel_);
    // The callee gets depth + 1 and returns it as it came, so subtracting 1 leaves the depth slot
    // at this frame's depth.
    args[2] = B_.CreateAdd(depth(), llvm::ConstantInt::get(g_.i64_, 1));
    args[3] = B_.CreateAdd(frame_base_, llvm::ConstantInt::get(g_.i64_, frame));
    llvm::CallInst* r = B_.CreateCall(type, target, args);
    r->setCallingConv(ModuleGen::kCallingConv);
    B_.CreateStore(B_.CreateExtractValue(r, 0), fuel_);
    B_.CreateStore(B_.CreateSub(B_.CreateExtractValue(r, 1), llvm::ConstantInt::get(g_.i64_, 1)), depth_);
    B_.CreateStore(B_.CreateExtractValue(r, 2), ctx_);
    reload_memory_size();
    // Results sit after the three fixed ones in the returned struct and are pushed in order.
    const unsigned n = llvm::cast<llvm::StructType>(type->getReturnType())->getNumElements();
    for (unsigned i = ModuleGen::kFixedResults; i < n; ++i) push(B_.CreateExtractValue(r, i));
}

llvm::Value* FuncGen::effective_address(llvm::Value* addr, std::uint64_t offset, unsigned size) {
    // The 32-bit address is zero-extended and the offset added in 64 bits, so the sum cannot wrap.
    llvm::Value* ea = B_.CreateAdd(B_.CreateZExt(addr, g_.i64_), llvm::ConstantInt::get(g_.i64_, offset));
    // An address whose bits bound it inside the memory's initial size (a
    // constant, a masked index) needs no check.
    const llvm::KnownBits known = llvm::computeKnownBits(addr, g_.M_.getDataLayout());
    // For example an address masked with 0xFF has a maximum of 255; with offset 16 and size 4 the
    // last byte ends at 275, inside a one-page initial memory, so no check is emitted.
    if (known.getMaxValue().getZExtValue() + offset + size <= g_.min_memory_bytes_) {
        // One address per constant (a C global), made once where the base is:
        // the optimiser's time grows with the square of the copies it merges.
        if (auto* c = llvm::dyn_cast<llvm::ConstantInt>(ea)) {
            llvm::Value*& at = constant_addresses_[c->getZExtValue()];
            if (!at) {
                // Built right after the load of mem_ in the entry block, so the GEP comes before
                // every use in the function.
                llvm::IRBuilder<> EB(llvm::cast<llvm::Instruction>(mem_)->getNextNode());
                at = EB.CreateInBoundsGEP(g_.i8_, mem_, ea);
            }
            return at;
        }
        return B_.CreateInBoundsGEP(g_.i8_, mem_, ea);
    }
    // Past the known bound the access is checked against the current size: with ea 65534, size 4
    // and size_now 65536, end is 65538 and the access traps, passing ea, size and size_now as
    // details.
    llvm::Value* size_now = B_.CreateLoad(g_.i64_, mem_size_);
    llvm::Value* end = B_.CreateAdd(ea, llvm::ConstantInt::get(g_.i64_, size));
    trap_if(B_.CreateICmpUGT(end, size_now), kMemoryOutOfBounds, ea, llvm::ConstantInt::get(g_.i64_, size), size_now);
    return B_.CreateInBoundsGEP(g_.i8_, mem_, ea);
}

void FuncGen::load(const wabt::LoadExpr& e) {
    const O op = e.opcode;
    const unsigned size = op.GetMemorySize();
    llvm::Type* result = g_.ltype(op.GetResultType());
    llvm::Value* p = effective_address(pop(), e.offset, size);
    llvm::Type* mem_type = nullptr;
    bool sign = false;
    switch (op) {
        case O::I32Load8S: case O::I64Load8S: sign = true; [[fallthrough]];
        case O::I32Load8U: case O::I64Load8U: mem_type = g_.i8_; break;
        case O::I32Load16S: case O::I64Load16S: sign = true; [[fallthrough]];
        case O::I32Load16U: case O::I64Load16U: mem_type = llvm::Type::getInt16Ty(g_.C_); break;
        case O::I64Load32S: sign = true; [[fallthrough]];
        case O::I64Load32U: mem_type = g_.i32_; break;
        case O::I32Load: case O::I64Load: case O::F32Load: case O::F64Load: mem_type = result; break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    // Alignment 1 because WebAssembly's alignment is only a hint and any address is valid.
    llvm::LoadInst* v = B_.CreateAlignedLoad(mem_type, B_.CreateBitCast(p, mem_type->getPointerTo()), llvm::Align(1));
    llvm::Value* out = v;
    // Narrow loads are extended to the result type, so i64.load8_s of the byte 255 gives -1 and
    // i64.load8_u gives 255.
    if (mem_type != result) out = sign ? B_.CreateSExt(v, result) : B_.CreateZExt(v, result);
    push(out);
}

std::pair<llvm::Value*, llvm::Value*> FuncGen::store_address(const wabt::StoreExpr& e) {
    // The value is on top and the address beneath it; the value is made canonical because a store
    // makes its bits visible.
    llvm::Value* value = canon(pop());
    return {value, effective_address(pop(), e.offset, e.opcode.GetMemorySize())};
}

void FuncGen::store(const wabt::StoreExpr& e, std::pair<llvm::Value*, llvm::Value*> at) {
    const O op = e.opcode;
    auto [value, p] = at;
    llvm::Type* mem_type = nullptr;
    switch (op) {
        case O::I32Store8: case O::I64Store8: mem_type = g_.i8_; break;
        case O::I32Store16: case O::I64Store16: mem_type = llvm::Type::getInt16Ty(g_.C_); break;
        case O::I64Store32: mem_type = g_.i32_; break;
        case O::I32Store: case O::I64Store: case O::F32Store: case O::F64Store: mem_type = value->getType(); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    // Narrow stores keep the low bits, so i64.store16 writes the value's low 16 bits.
    if (mem_type != value->getType()) value = B_.CreateTrunc(value, mem_type);
    B_.CreateAlignedStore(value, B_.CreateBitCast(p, mem_type->getPointerTo()), llvm::Align(1));
}

// NaN results. The interpreter, the reference, gives every arithmetic NaN
// result as the positive quiet NaN; the hardware and LLVM's folding give
// others (x86's default NaN is negative, folded identities keep a signalling
// NaN as it is). WebAssembly allows either, but a plugin must compute the
// same on every engine and tier, so arithmetic results are marked and made
// canonical where their bits can be seen: stores, reinterpretation, sign
// operations, globals, calls, results and the values blocks hand on. A local
// carries the mark in a shadow flag; inside an expression nothing is added.
//
// A result the builder folded to a constant is made canonical at once
// instead: LLVM shares a constant among all its uses, so a mark on it would
// mark every equal constant of the function too, a NaN written as an
// operand included, whose bits must stay as they are.
llvm::Value* FuncGen::arith(llvm::Value* r) {
    if (auto* c = llvm::dyn_cast<llvm::Constant>(r)) {
        if (auto* fp = llvm::dyn_cast<llvm::ConstantFP>(c)) return fp->isNaN() ? canonical_nan(r->getType()) : c;
        // A constant the builder left as an expression, not a ConstantFP, gets a NaN test at run
        // time instead of a mark.
        return B_.CreateSelect(B_.CreateFCmpUNO(c, c), canonical_nan(r->getType()), c);
    }
    // Any other result is marked, and canon tests it only where its bits can be seen.
    nan_flag_[r] = llvm::ConstantInt::getTrue(g_.C_);
    return r;
}

llvm::Constant* FuncGen::canonical_nan(llvm::Type* t) const {
    // The positive quiet NaN of each width, built from its integer bits as a bitcast constant.
    return t->isFloatTy() ? llvm::ConstantExpr::getBitCast(llvm::ConstantInt::get(g_.i32_, 0x7FC00000u), t)
                          : llvm::ConstantExpr::getBitCast(llvm::ConstantInt::get(g_.i64_, 0x7FF8000000000000ull), t);
}

llvm::Value* FuncGen::nan_flag(llvm::Value* v) {
    auto it = nan_flag_.find(v);
    // Values never marked, such as constants, loads and parameters, count as false, so canon
    // leaves them untouched.
    return it == nan_flag_.end() ? llvm::ConstantInt::getFalse(g_.C_) : it->second;
}

llvm::Value* FuncGen::canon(llvm::Value* v) {
    if (!v->getType()->isFloatingPointTy()) return v;
    llvm::Value* flag = nan_flag(v);
    // A flag known false returns the value as is; a flag loaded from a local is ANDed in, so a NaN
    // whose shadow holds false keeps its bits.
    if (auto* c = llvm::dyn_cast<llvm::ConstantInt>(flag); c && c->isZero()) return v;
    llvm::Value* nan = B_.CreateFCmpUNO(v, v);
    if (!llvm::isa<llvm::Constant>(flag)) nan = B_.CreateAnd(flag, nan);
    return B_.CreateSelect(nan, canonical_nan(v->getType()), v);
}

llvm::Value* FuncGen::fminmax(llvm::Value* a, llvm::Value* b, bool is_min) {
    // NaN in, NaN out; -0 below +0; no fast-math.
    llvm::Type* t = a->getType();
    // For equal operands the bitwise merge decides the sign: min(-0, +0) ORs the bits and gives
    // -0, max ANDs them and gives +0.
    llvm::Type* it = t->isFloatTy() ? g_.i32_ : g_.i64_;
    llvm::Value* nan = B_.CreateFCmpUNO(a, b);
    llvm::Value* eq = B_.CreateFCmpOEQ(a, b);
    llvm::Value* ab = B_.CreateBitCast(a, it);
    llvm::Value* bb = B_.CreateBitCast(b, it);
    llvm::Value* zeros = B_.CreateBitCast(is_min ? B_.CreateOr(ab, bb) : B_.CreateAnd(ab, bb), t);
    llvm::Value* pick = is_min ? B_.CreateSelect(B_.CreateFCmpOLT(a, b), a, b)
                               : B_.CreateSelect(B_.CreateFCmpOGT(a, b), a, b);
    llvm::Value* r = B_.CreateSelect(eq, zeros, pick);
    // Any NaN operand makes the result a + b, which is NaN; the caller marks it through arith.
    return B_.CreateSelect(nan, B_.CreateFAdd(a, b), r);
}

void FuncGen::gen_binary(O op) {
    // Operand b was pushed last, so it is popped first.
    llvm::Value* b = pop();
    llvm::Value* a = pop();
    llvm::Type* t = a->getType();
    const unsigned bits = t->isIntegerTy() ? t->getIntegerBitWidth() : 0;
    // Shift counts are taken modulo the width, so i32.shl by 33 shifts by 1.
    auto mask = [&](llvm::Value* n) { return B_.CreateAnd(n, llvm::ConstantInt::get(t, bits - 1)); };
    auto zero = [&] { return llvm::ConstantInt::get(t, 0); };
    llvm::Value* r = nullptr;
    switch (op) {
        case O::I32Add: case O::I64Add: r = B_.CreateAdd(a, b); break;
        case O::I32Sub: case O::I64Sub: r = B_.CreateSub(a, b); break;
        case O::I32Mul: case O::I64Mul: r = B_.CreateMul(a, b); break;
        case O::I32And: case O::I64And: r = B_.CreateAnd(a, b); break;
        case O::I32Or: case O::I64Or: r = B_.CreateOr(a, b); break;
        case O::I32Xor: case O::I64Xor: r = B_.CreateXor(a, b); break;
        case O::I32Shl: case O::I64Shl: r = B_.CreateShl(a, mask(b)); break;
        case O::I32ShrS: case O::I64ShrS: r = B_.CreateAShr(a, mask(b)); break;
        case O::I32ShrU: case O::I64ShrU: r = B_.CreateLShr(a, mask(b)); break;
        // A funnel shift of a value with itself is a rotation, and the intrinsic takes its amount
        // modulo the width, so i32.rotl by 35 rotates by 3.
        case O::I32Rotl: case O::I64Rotl: r = intrinsic(llvm::Intrinsic::fshl, {t}, {a, a, b}); break;
        case O::I32Rotr: case O::I64Rotr: r = intrinsic(llvm::Intrinsic::fshr, {t}, {a, a, b}); break;
        case O::I32DivS: case O::I64DivS: {
            // Division by zero is tested first, then the single overflowing case, the minimum
            // value divided by -1.
            trap_if(B_.CreateICmpEQ(b, zero()), kDivByZero);
            llvm::Value* min = llvm::ConstantInt::get(t, llvm::APInt::getSignedMinValue(bits));
            trap_if(B_.CreateAnd(B_.CreateICmpEQ(a, min), B_.CreateICmpEQ(b, llvm::ConstantInt::getSigned(t, -1))),
                    kIntOverflow);
            r = B_.CreateSDiv(a, b);
            break;
        }
        case O::I32DivU: case O::I64DivU:
            trap_if(B_.CreateICmpEQ(b, zero()), kDivByZero);
            r = B_.CreateUDiv(a, b);
            break;
        case O::I32RemS: case O::I64RemS: {
            trap_if(B_.CreateICmpEQ(b, zero()), kDivByZero);
            // x rem -1 is 0, and INT_MIN rem -1 must not reach srem.
            llvm::Value* m1 = B_.CreateICmpEQ(b, llvm::ConstantInt::getSigned(t, -1));
            // With b = -1 the divisor becomes 1, so INT_MIN rem -1 gives 0 without srem
            // overflowing.
            r = B_.CreateSRem(a, B_.CreateSelect(m1, llvm::ConstantInt::get(t, 1), b));
            break;
        }
        case O::I32RemU: case O::I64RemU:
            trap_if(B_.CreateICmpEQ(b, zero()), kDivByZero);
            r = B_.CreateURem(a, b);
            break;
        case O::F32Add: case O::F64Add: r = arith(B_.CreateFAdd(a, b)); break;
        case O::F32Sub: case O::F64Sub: r = arith(B_.CreateFSub(a, b)); break;
        case O::F32Mul: case O::F64Mul: r = arith(B_.CreateFMul(a, b)); break;
        case O::F32Div: case O::F64Div: r = arith(B_.CreateFDiv(a, b)); break;
        case O::F32Min: case O::F64Min: r = arith(fminmax(a, b, true)); break;
        case O::F32Max: case O::F64Max: r = arith(fminmax(a, b, false)); break;
        case O::F32Copysign: case O::F64Copysign:
            // copysign exposes bits, so both operands are made canonical first and the result is
            // left unmarked.
            r = intrinsic(llvm::Intrinsic::copysign, {t}, {canon(a), canon(b)});
            break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    push(r);
}

// Ordered float comparisons are false when either operand is NaN; ne is unordered and so is true
// then.
void FuncGen::gen_compare(O op) {
    llvm::Value* b = pop();
    llvm::Value* a = pop();
    llvm::Value* r = nullptr;
    switch (op) {
        case O::I32Eq: case O::I64Eq: r = B_.CreateICmpEQ(a, b); break;
        case O::I32Ne: case O::I64Ne: r = B_.CreateICmpNE(a, b); break;
        case O::I32LtS: case O::I64LtS: r = B_.CreateICmpSLT(a, b); break;
        case O::I32LtU: case O::I64LtU: r = B_.CreateICmpULT(a, b); break;
        case O::I32GtS: case O::I64GtS: r = B_.CreateICmpSGT(a, b); break;
        case O::I32GtU: case O::I64GtU: r = B_.CreateICmpUGT(a, b); break;
        case O::I32LeS: case O::I64LeS: r = B_.CreateICmpSLE(a, b); break;
        case O::I32LeU: case O::I64LeU: r = B_.CreateICmpULE(a, b); break;
        case O::I32GeS: case O::I64GeS: r = B_.CreateICmpSGE(a, b); break;
        case O::I32GeU: case O::I64GeU: r = B_.CreateICmpUGE(a, b); break;
        case O::F32Eq: case O::F64Eq: r = B_.CreateFCmpOEQ(a, b); break;
        case O::F32Ne: case O::F64Ne: r = B_.CreateFCmpUNE(a, b); break;
        case O::F32Lt: case O::F64Lt: r = B_.CreateFCmpOLT(a, b); break;
        case O::F32Gt: case O::F64Gt: r = B_.CreateFCmpOGT(a, b); break;
        case O::F32Le: case O::F64Le: r = B_.CreateFCmpOLE(a, b); break;
        case O::F32Ge: case O::F64Ge: r = B_.CreateFCmpOGE(a, b); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    // The i1 result becomes the i32 0 or 1 WebAssembly expects.
    push(B_.CreateZExt(r, g_.i32_));
}

void FuncGen::gen_unary(O op) {
    llvm::Value* a = pop();
    llvm::Type* t = a->getType();
    llvm::Value* r = nullptr;
    auto f = llvm::ConstantInt::getFalse(g_.C_);
    switch (op) {
        case O::I32Eqz: case O::I64Eqz: r = B_.CreateZExt(B_.CreateICmpEQ(a, llvm::ConstantInt::get(t, 0)), g_.i32_); break;
        // Passing false makes a zero input defined, so i32.clz of 0 gives 32, as WebAssembly
        // requires; the same holds for cttz.
        case O::I32Clz: case O::I64Clz: r = intrinsic(llvm::Intrinsic::ctlz, {t}, {a, f}); break;
        case O::I32Ctz: case O::I64Ctz: r = intrinsic(llvm::Intrinsic::cttz, {t}, {a, f}); break;
        case O::I32Popcnt: case O::I64Popcnt: r = intrinsic(llvm::Intrinsic::ctpop, {t}, {a}); break;
        case O::I32Extend8S: case O::I64Extend8S: r = B_.CreateSExt(B_.CreateTrunc(a, g_.i8_), t); break;
        case O::I32Extend16S: case O::I64Extend16S:
            r = B_.CreateSExt(B_.CreateTrunc(a, llvm::Type::getInt16Ty(g_.C_)), t);
            break;
        case O::I64Extend32S: r = B_.CreateSExt(B_.CreateTrunc(a, g_.i32_), t); break;
        // abs and neg change only the sign bit, so their input is made canonical and the result is
        // left unmarked.
        case O::F32Abs: case O::F64Abs: r = intrinsic(llvm::Intrinsic::fabs, {t}, {canon(a)}); break;
        case O::F32Neg: case O::F64Neg: r = B_.CreateFNeg(canon(a)); break;
        case O::F32Sqrt: case O::F64Sqrt: r = arith(intrinsic(llvm::Intrinsic::sqrt, {t}, {a})); break;
        case O::F32Ceil: case O::F64Ceil: r = arith(intrinsic(llvm::Intrinsic::ceil, {t}, {a})); break;
        case O::F32Floor: case O::F64Floor: r = arith(intrinsic(llvm::Intrinsic::floor, {t}, {a})); break;
        case O::F32Trunc: case O::F64Trunc: r = arith(intrinsic(llvm::Intrinsic::trunc, {t}, {a})); break;
        // nearbyint rounds halves to even in the default rounding mode, e.g. 2.5 gives 2, matching
        // WebAssembly's nearest.
        case O::F32Nearest: case O::F64Nearest: r = arith(intrinsic(llvm::Intrinsic::nearbyint, {t}, {a})); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    push(r);
}

llvm::Value* FuncGen::trunc_checked(llvm::Value* x, llvm::Type* to, bool is_signed) {
    llvm::Type* t = x->getType();
    const unsigned bits = to->getIntegerBitWidth();
    // A NaN input traps as an invalid conversion before the range test.
    trap_if(B_.CreateFCmpUNO(x, x), kInvalidConversion);
    // In range: lower < x (or lower <= x) and x < upper, bounds exact in t.
    double lower, upper;
    bool lower_inclusive;
    if (is_signed) {
        // For i32 from f64 the bounds are x > -2147483649 and x < 2147483648; from f32 they are x
        // >= -2147483648 and x < 2147483648. Unsigned bounds are x > -1 and x < 2^bits, so -0.5
        // truncates to 0.
        upper = std::ldexp(1.0, static_cast<int>(bits - 1));
        lower = -upper;
        // -2^(bits-1) - 1 is exact as a double only for 32 bits.
        lower_inclusive = !(t->isDoubleTy() && bits == 32);
        if (!lower_inclusive) lower -= 1.0;
    } else {
        upper = std::ldexp(1.0, static_cast<int>(bits));
        lower = -1.0;
        lower_inclusive = false;
    }
    llvm::Value* lo = llvm::ConstantFP::get(t, lower);
    llvm::Value* hi = llvm::ConstantFP::get(t, upper);
    llvm::Value* above = lower_inclusive ? B_.CreateFCmpOGE(x, lo) : B_.CreateFCmpOGT(x, lo);
    llvm::Value* ok = B_.CreateAnd(above, B_.CreateFCmpOLT(x, hi));
    trap_if(B_.CreateNot(ok), kIntOverflow);
    // After the checks x is in range, so the conversion has a defined result.
    return is_signed ? B_.CreateFPToSI(x, to) : B_.CreateFPToUI(x, to);
}

void FuncGen::gen_convert(O op) {
    llvm::Value* a = pop();
    llvm::Value* r = nullptr;
    // The saturating intrinsics clamp out-of-range inputs and give 0 for NaN, so no trap is
    // needed.
    auto sat = [&](llvm::Intrinsic::ID id, llvm::Type* to) { return intrinsic(id, {to, a->getType()}, {a}); };
    switch (op) {
        case O::I32WrapI64: r = B_.CreateTrunc(a, g_.i32_); break;
        case O::I64ExtendI32S: r = B_.CreateSExt(a, g_.i64_); break;
        case O::I64ExtendI32U: r = B_.CreateZExt(a, g_.i64_); break;
        case O::I32TruncF32S: case O::I32TruncF64S: r = trunc_checked(a, g_.i32_, true); break;
        case O::I32TruncF32U: case O::I32TruncF64U: r = trunc_checked(a, g_.i32_, false); break;
        case O::I64TruncF32S: case O::I64TruncF64S: r = trunc_checked(a, g_.i64_, true); break;
        case O::I64TruncF32U: case O::I64TruncF64U: r = trunc_checked(a, g_.i64_, false); break;
        case O::I32TruncSatF32S: case O::I32TruncSatF64S: r = sat(llvm::Intrinsic::fptosi_sat, g_.i32_); break;
        case O::I32TruncSatF32U: case O::I32TruncSatF64U: r = sat(llvm::Intrinsic::fptoui_sat, g_.i32_); break;
        case O::I64TruncSatF32S: case O::I64TruncSatF64S: r = sat(llvm::Intrinsic::fptosi_sat, g_.i64_); break;
        case O::I64TruncSatF32U: case O::I64TruncSatF64U: r = sat(llvm::Intrinsic::fptoui_sat, g_.i64_); break;
        case O::F32ConvertI32S: case O::F32ConvertI64S: r = B_.CreateSIToFP(a, g_.f32_); break;
        case O::F32ConvertI32U: case O::F32ConvertI64U: r = B_.CreateUIToFP(a, g_.f32_); break;
        case O::F64ConvertI32S: case O::F64ConvertI64S: r = B_.CreateSIToFP(a, g_.f64_); break;
        case O::F64ConvertI32U: case O::F64ConvertI64U: r = B_.CreateUIToFP(a, g_.f64_); break;
        // Narrowing can produce a NaN whose bits differ by hardware, so the result is marked.
        case O::F32DemoteF64: r = arith(B_.CreateFPTrunc(a, g_.f32_)); break;
        // The input is made canonical before widening; the result is left unmarked.
        case O::F64PromoteF32: r = B_.CreateFPExt(canon(a), g_.f64_); break;
        // Reinterpretation shows the bits, so the float is made canonical first.
        case O::I32ReinterpretF32: r = B_.CreateBitCast(canon(a), g_.i32_); break;
        case O::I64ReinterpretF64: r = B_.CreateBitCast(canon(a), g_.i64_); break;
        // An integer's bits become the float as they are, NaN payloads included, with no mark.
        case O::F32ReinterpretI32: r = B_.CreateBitCast(a, g_.f32_); break;
        case O::F64ReinterpretI64: r = B_.CreateBitCast(a, g_.f64_); break;
        case O::I32Eqz: case O::I64Eqz:
            r = B_.CreateZExt(B_.CreateICmpEQ(a, llvm::ConstantInt::get(a->getType(), 0)), g_.i32_);
            break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    push(r);
}

void FuncGen::br_table(const wabt::BrTableExpr& bt, llvm::Value* index) {
    std::map<wabt::Index, llvm::BasicBlock*> edges;
    // One edge block per distinct depth: targets [1, 0, 1] with default 2 make three edge blocks,
    // the two cases to depth 1 sharing one.
    auto edge = [&](wabt::Index depth) {
        auto it = edges.find(depth);
        if (it != edges.end()) return it->second;
        llvm::BasicBlock* bb = block("br_table_edge");
        edges[depth] = bb;
        return bb;
    };
    llvm::SwitchInst* sw =
        B_.CreateSwitch(index, edge(bt.default_target.index()), static_cast<unsigned>(bt.targets.size()));
    for (std::size_t i = 0; i < bt.targets.size(); ++i) {
        // Case i is the i-th target; indices past the list take the default.
        sw->addCase(llvm::ConstantInt::get(llvm::Type::getInt32Ty(g_.C_), i), edge(bt.targets[i].index()));
    }
    for (auto& [depth, bb] : edges) {
        B_.SetInsertPoint(bb);
        // Each edge carries its target's values from its own block, so the phis of each target see
        // one incoming value per edge.
        branch_to(depth);
    }
}

void FuncGen::ret() {
    std::vector<llvm::Value*> values(exit_phis_.size());
    // Results are popped from the last and made canonical, since a result's bits leave the
    // function.
    for (std::size_t i = exit_phis_.size(); i-- > 0;) values[i] = canon(pop());
    for (std::size_t i = 0; i < values.size(); ++i) exit_phis_[i]->addIncoming(values[i], B_.GetInsertBlock());
    B_.CreateBr(exit_);
    exit_reached_ = true;
}

void FuncGen::call(wabt::Index func, const wabt::FuncSignature& sig) {
    llvm::Function* callee = g_.funcs_[func];
    // A callee defined in another part is called through the table with its index as a constant.
    if (!callee) return table_call(llvm::ConstantInt::get(g_.i64_, func), sig);
    gen_call(callee->getFunctionType(), callee, callee->getFunctionType()->getNumParams() - ModuleGen::kFixedParams);
}

void FuncGen::call_indirect(const wabt::CallIndirectExpr& ci, const wabt::FuncSignature& sig, wabt::Index type_index) {
    llvm::Value* index = pop();
    llvm::Value* tables = B_.CreateLoad(g_.ptr_, ctx_field(kCtxTables, g_.ptr_));
    // Each table's record is kTableRefBytes long and holds its entries pointer and its size.
    llvm::Value* tref = B_.CreateConstInBoundsGEP1_64(g_.i8_, tables, ci.table.index() * std::uint64_t{kTableRefBytes});
    llvm::Value* entries = B_.CreateLoad(
        g_.ptr_, B_.CreateBitCast(B_.CreateConstInBoundsGEP1_64(g_.i8_, tref, kTableEntries), g_.ptr_->getPointerTo()));
    llvm::Value* size = B_.CreateLoad(
        g_.i64_, B_.CreateBitCast(B_.CreateConstInBoundsGEP1_64(g_.i8_, tref, kTableSize), g_.i64_->getPointerTo()));
    llvm::Value* i64index = B_.CreateZExt(index, g_.i64_);
    // The index is zero-extended before the unsigned test, so an i32 index of -1 is out of bounds.
    trap_if(B_.CreateICmpUGE(i64index, size), kUndefinedElement);
    llvm::Value* ep =
        B_.CreateInBoundsGEP(g_.i8_, entries, B_.CreateMul(i64index, llvm::ConstantInt::get(g_.i64_, kEntryBytes)));
    llvm::Value* etype = B_.CreateLoad(
        g_.i64_, B_.CreateBitCast(B_.CreateConstInBoundsGEP1_64(g_.i8_, ep, kEntryType), g_.i64_->getPointerTo()));
    // An empty entry is reported as uninitialised before the type test, which it would otherwise
    // fail as a signature mismatch.
    trap_if(B_.CreateICmpEQ(etype, llvm::ConstantInt::get(g_.i64_, kNullType)), kUninitializedElement);
    trap_if(B_.CreateICmpNE(etype, llvm::ConstantInt::get(g_.i64_, g_.type_ids_[type_index])), kSignatureMismatch);
    llvm::Value* func = B_.CreateLoad(
        g_.i64_, B_.CreateBitCast(B_.CreateConstInBoundsGEP1_64(g_.i8_, ep, kEntryFunc), g_.i64_->getPointerTo()));
    // The entry holds a function index, which table_call looks up in the run's table.
    table_call(func, sig);
}

void FuncGen::table_call(llvm::Value* func, const wabt::FuncSignature& sig) {
    const std::size_t nargs = sig.param_types.size();
    const std::size_t nresults = sig.result_types.size();
    // One slot buffer serves both directions, so it is as long as the larger of the argument and
    // result counts, and at least 1.
    const std::size_t n = std::max<std::size_t>({nargs, nresults, 1});
    // The slots, in the entry block; argument k at args[-k].
    llvm::AllocaInst* buffer;
    {
        llvm::IRBuilder<> AB(&fn_->getEntryBlock(), fn_->getEntryBlock().begin());
        // Allocated in the entry block, so the buffer exists once per frame instead of growing the
        // stack each time the call runs, for instance in a loop.
        buffer = AB.CreateAlloca(g_.i64_, llvm::ConstantInt::get(g_.i32_, n));
    }
    // args points at the buffer's last slot and slot k lies k slots below it: with n = 3, argument
    // 0 is buffer[2] and argument 1 is buffer[1].
    llvm::Value* args = B_.CreateConstInBoundsGEP1_64(g_.i64_, buffer, n - 1);
    auto slot = [&](std::size_t k) { return B_.CreateConstInBoundsGEP1_64(g_.i64_, args, -static_cast<std::int64_t>(k)); };
    // Arguments are popped from the last and written to their slots, made canonical and widened to
    // 64 bits.
    for (std::size_t k = nargs; k > 0; --k) B_.CreateStore(g_.to_slot(B_, canon(pop())), slot(k - 1));
    const std::uint64_t frame = f_.GetNumParamsAndLocals() + stack_.size() + nargs;
    llvm::Value* table = B_.CreateLoad(g_.ptr_, ctx_field(kCtxFuncs, g_.ptr_));
    // The run's table is an array of entry pointers indexed by function index.
    llvm::Value* entry = B_.CreateLoad(g_.ptr_, B_.CreateInBoundsGEP(g_.ptr_, B_.CreateBitCast(table, g_.ptr_->getPointerTo()), func));
    llvm::FunctionType* type = g_.table_fn_type();
    llvm::Value* r = B_.CreateCall(type, B_.CreateBitCast(entry, type->getPointerTo()),
                                   {ctx(), B_.CreateLoad(g_.i64_, fuel_), B_.CreateAdd(depth(), llvm::ConstantInt::get(g_.i64_, 1)),
                                    args, B_.CreateAdd(frame_base_, llvm::ConstantInt::get(g_.i64_, frame))});
    // The table convention returns only fuel and depth; the context slot keeps its value.
    B_.CreateStore(B_.CreateExtractValue(r, 0), fuel_);
    B_.CreateStore(B_.CreateSub(B_.CreateExtractValue(r, 1), llvm::ConstantInt::get(g_.i64_, 1)), depth_);
    reload_memory_size();
    for (std::size_t k = 0; k < nresults; ++k) {
        // Each result is read from its slot and narrowed back to its type.
        push(g_.from_slot(B_, B_.CreateLoad(g_.i64_, slot(k)), g_.ltype(sig.result_types[k])));
    }
}

void FuncGen::constant(wabt::Type t, std::uint64_t bits) {
    switch (static_cast<wabt::Type::Enum>(t)) {
        // Float constants are built from their bits, so a NaN payload in the source survives
        // exactly.
        case wabt::Type::I32: return push(llvm::ConstantInt::get(g_.i32_, bits));
        case wabt::Type::I64: return push(llvm::ConstantInt::get(g_.i64_, bits));
        case wabt::Type::F32: return push(llvm::ConstantExpr::getBitCast(llvm::ConstantInt::get(g_.i32_, bits), g_.f32_));
        default: return push(llvm::ConstantExpr::getBitCast(llvm::ConstantInt::get(g_.i64_, bits), g_.f64_));
    }
}

void FuncGen::local_get(wabt::Index i) {
    llvm::AllocaInst* l = locals_[i];
    llvm::Value* v = B_.CreateLoad(l->getAllocatedType(), l);
    // A float local's shadow is loaded along with it and becomes the value's mark.
    if (nan_shadow_[i]) nan_flag_[v] = B_.CreateLoad(g_.i1_, nan_shadow_[i]);
    push(v);
}

void FuncGen::set_local(wabt::Index i, bool tee) {
    llvm::Value* v = pop();
    // The value is stored as it is; its mark goes to the shadow, so canonicalisation waits until
    // the bits can be seen.
    B_.CreateStore(v, locals_[i]);
    if (nan_shadow_[i]) B_.CreateStore(nan_flag(v), nan_shadow_[i]);
    if (tee) push(v);
}

void FuncGen::select() {
    llvm::Value* c = pop();
    // Both operands are made canonical because the chosen value carries no mark of its own.
    llvm::Value* b = canon(pop());
    llvm::Value* a = canon(pop());
    push(B_.CreateSelect(B_.CreateICmpNE(c, llvm::ConstantInt::get(g_.i32_, 0)), a, b));
}

void FuncGen::numeric(wabt::ExprType kind, O op) {
    switch (kind) {
        case ExprType::Binary: return gen_binary(op);
        case ExprType::Compare: return gen_compare(op);
        case ExprType::Unary: return gen_unary(op);
        default: return gen_convert(op);
    }
}

llvm::Value* FuncGen::grow_cost() {
    // Peeks rather than pops: the charge is taken before the operator pops its operand.
    llvm::Value* n = stack_.back();
    // The unsigned comparison clamps any request above MAX_MEMORY_PAGES, negative i32 values
    // included, so the multiplication below stays small.
    llvm::Value* pages = B_.CreateSelect(B_.CreateICmpUGT(n, llvm::ConstantInt::get(g_.i32_, MAX_MEMORY_PAGES)),
                                         llvm::ConstantInt::get(g_.i32_, MAX_MEMORY_PAGES), n);
    return B_.CreateAdd(llvm::ConstantInt::get(g_.i64_, FUEL_PER_OPERATOR),
                        B_.CreateMul(B_.CreateZExt(pages, g_.i64_),
                                     llvm::ConstantInt::get(g_.i64_, WASM_PAGE_BYTES / BYTES_PER_FUEL)));
}

void FuncGen::memory_grow() {
    llvm::Value* n = pop();
    // Fuel is written back before the helper and the size reloaded after it, since the helper
    // works on the context.
    sync_fuel_out();
    push(B_.CreateCall(g_.grow_, {ctx(), n}));
    reload_memory_size();
}

llvm::Value* FuncGen::bulk_cost() {
    llvm::Value* n = stack_.back();
    // FUEL_PER_OPERATOR plus n divided by BYTES_PER_FUEL rounded up, so a length of 0 costs only
    // FUEL_PER_OPERATOR and a length of 1 one more.
    return B_.CreateAdd(
        llvm::ConstantInt::get(g_.i64_, FUEL_PER_OPERATOR),
        B_.CreateUDiv(B_.CreateAdd(B_.CreateZExt(n, g_.i64_), llvm::ConstantInt::get(g_.i64_, BYTES_PER_FUEL - 1)),
                      llvm::ConstantInt::get(g_.i64_, BYTES_PER_FUEL)));
}

void FuncGen::bulk_memory(const wabt::Expr& e) {
    // Operands are popped in reverse, so a is the deepest of the three.
    llvm::Value* n = pop();
    llvm::Value* b = pop();
    llvm::Value* a = pop();
    sync_fuel_out();
    if (e.type() == ExprType::MemoryFill) {
        B_.CreateCall(g_.fill_, {ctx(), a, b, n});
    } else if (e.type() == ExprType::MemoryCopy) {
        B_.CreateCall(g_.copy_, {ctx(), a, b, n});
    } else {
        const wabt::Index seg = wabt::cast<wabt::MemoryInitExpr>(&e)->var.index();
        B_.CreateCall(g_.init_, {ctx(), llvm::ConstantInt::get(g_.i32_, seg), a, b, n});
    }
}

void ModuleGen::declare_all() {
    // One function declaration per entry of QV_JIT_RUNTIME_HELPERS, stored at its Helper index
    // under the C++ function's name.
    llvm::Function* helpers[kHelperCount] = {};
#define QV_DECLARE_HELPER(e, f)                                                                             \
    helpers[static_cast<std::size_t>(Helper::e)] = llvm::Function::Create(                                   \
        ir_signature(C_, static_cast<decltype(&f)>(nullptr)), llvm::Function::ExternalLinkage, #f, &M_);
    QV_JIT_RUNTIME_HELPERS(QV_DECLARE_HELPER)
#undef QV_DECLARE_HELPER
    for (llvm::Function* f : helpers) f->addFnAttr(llvm::Attribute::NoUnwind);
    auto helper = [&](Helper h) { return helpers[static_cast<std::size_t>(h)]; };
    // The trap helper is declared noreturn and cold, which lets the blocks calling it end in
    // unreachable and keeps them out of the hot path.
    trap_ = helper(Helper::Trap);
    trap_->addFnAttr(llvm::Attribute::NoReturn);
    trap_->addFnAttr(llvm::Attribute::Cold);
    host_ = helper(Helper::Host);
    grow_ = helper(Helper::MemoryGrow);
    fill_ = helper(Helper::MemoryFill);
    copy_ = helper(Helper::MemoryCopy);
    init_ = helper(Helper::MemoryInit);
    drop_ = helper(Helper::DataDrop);

    // The others are called through the run's table.
    for (std::size_t i = 0; i < m_.funcs.size(); ++i) {
        // Functions another part defines keep a null entry so funcs_ stays indexed by function
        // index.
        if (!defines(i)) {
            funcs_.push_back(nullptr);
            continue;
        }
        // Named f<index> with internal linkage; other parts reach them only through the exported
        // t<index> entries.
        auto* fn = llvm::Function::Create(fn_type(m_.funcs[i]->decl.sig), llvm::Function::InternalLinkage,
                                          "f" + std::to_string(i), &M_);
        fn->addFnAttr(llvm::Attribute::NoUnwind);
        fn->setCallingConv(kCallingConv);
        funcs_.push_back(fn);
    }
}

// Imports get a host stub, functions for which fails_on_entry holds get a body that traps at once,
// and the rest are translated by FuncGen.
void ModuleGen::define_all() {
    llvm::IRBuilder<> B(C_);
    for (std::size_t i = 0; i < m_.funcs.size(); ++i) {
        const wabt::Func* f = m_.funcs[i];
        llvm::Function* fn = funcs_[i];
        if (!defines(i)) continue;
        if (i < m_.num_func_imports) {
            // A host function: arguments through a Val array, no allocation.
            check_host_import(*f);
            llvm::BasicBlock* bb = llvm::BasicBlock::Create(C_, "entry", fn);
            B.SetInsertPoint(bb);
            const std::size_t n = f->GetNumParams();
            // Arguments go to the host in i32 slots, one per parameter; at least one slot is
            // allocated so the alloca is never empty.
            llvm::Value* args = B.CreateAlloca(i32_, llvm::ConstantInt::get(i32_, std::max<std::size_t>(n, 1)));
            llvm::Value* result = B.CreateAlloca(i32_);
            auto arg = fn->arg_begin();
            llvm::Value* ctx = &*arg++;
            llvm::Value* fuel = &*arg++;
            llvm::Value* depth = &*arg++;
            arg++;  // values: a host function has no frame of its own
            // Fuel is written to the context before the host call and read back after it, so
            // whatever the host charges is kept.
            llvm::Value* fuel_p = B.CreateBitCast(B.CreateConstInBoundsGEP1_64(i8_, ctx, kCtxFuel), i64_->getPointerTo());
            B.CreateStore(fuel, fuel_p);
            for (std::size_t k = 0; k < n; ++k, ++arg) {
                llvm::Value* v = &*arg;
                // A float argument is passed as its bits.
                if (v->getType()->isFloatTy()) v = B.CreateBitCast(v, i32_);
                B.CreateStore(v, B.CreateConstInBoundsGEP1_64(i32_, args, k));
            }
            // The result slot starts at zero, which is what the stub returns if the host writes
            // nothing.
            B.CreateStore(llvm::ConstantInt::get(i32_, 0), result);
            B.CreateCall(host_, {ctx, llvm::ConstantInt::get(i32_, i), B.CreateBitCast(args, ptr_),
                                 B.CreateBitCast(result, ptr_)});
            llvm::Type* ret = fn->getReturnType();
            llvm::Value* out = llvm::UndefValue::get(ret);
            out = B.CreateInsertValue(out, B.CreateLoad(i64_, fuel_p), 0);
            out = B.CreateInsertValue(out, depth, 1);
            out = B.CreateInsertValue(out, ctx, 2);
            // A host function has at most one result here, read from the result slot and turned
            // back into an f32 when that is its type.
            if (ret->getStructNumElements() == kFixedResults + 1) {
                llvm::Value* r = B.CreateLoad(i32_, result);
                if (ret->getStructElementType(kFixedResults)->isFloatTy()) r = B.CreateBitCast(r, f32_);
                out = B.CreateInsertValue(out, r, kFixedResults);
            }
            B.CreateRet(out);
            continue;
        }
        // Such a function's body traps as stack exhausted as soon as it is entered, passing zeros
        // as details.
        if (fails_on_entry(*f)) {
            llvm::BasicBlock* bb = llvm::BasicBlock::Create(C_, "entry", fn);
            B.SetInsertPoint(bb);
            auto* z = llvm::ConstantInt::get(i64_, 0);
            B.CreateCall(trap_, {&*fn->arg_begin(), llvm::ConstantInt::get(i32_, kStackExhausted), z, z, z});
            B.CreateUnreachable();
            continue;
        }
        // A fresh FuncGen per body, so per-function state such as the trap blocks and constant
        // addresses is never shared.
        FuncGen gen(*this, *f, fn);
        gen.run();
    }
}

void ModuleGen::define_table_entries() {
    llvm::IRBuilder<> B(C_);
    for (std::size_t idx = 0; idx < funcs_.size(); ++idx) {
        llvm::Function* target = funcs_[idx];
        if (!target) continue;
        // External so the object's symbol can be found by its t<index> name, hidden so it is not
        // exported beyond the image.
        auto* fn = llvm::Function::Create(table_fn_type(), llvm::Function::ExternalLinkage, "t" + std::to_string(idx), &M_);
        fn->setVisibility(llvm::GlobalValue::HiddenVisibility);
        fn->addFnAttr(llvm::Attribute::NoUnwind);
        B.SetInsertPoint(llvm::BasicBlock::Create(C_, "entry", fn));
        auto a = fn->arg_begin();
        llvm::Value* ctx = &*a++;
        llvm::Value* fuel = &*a++;
        llvm::Value* depth = &*a++;
        llvm::Value* args = &*a++;
        llvm::Value* values_below = &*a;
        // Slots lie below the args pointer, slot k at args[-k], matching table_call's layout.
        auto slot = [&](unsigned k) { return B.CreateConstInBoundsGEP1_64(i64_, args, -static_cast<std::int64_t>(k)); };
        std::vector<llvm::Value*> call_args{ctx, fuel, depth, values_below};
        llvm::FunctionType* tt = target->getFunctionType();
        // Each WebAssembly parameter is read from its slot and narrowed to the callee's parameter
        // type.
        for (unsigned k = kFixedParams; k < tt->getNumParams(); ++k) {
            call_args.push_back(from_slot(B, B.CreateLoad(i64_, slot(k - kFixedParams)), tt->getParamType(k)));
        }
        llvm::CallInst* ret = B.CreateCall(target, call_args);
        ret->setCallingConv(kCallingConv);
        const unsigned n = llvm::cast<llvm::StructType>(tt->getReturnType())->getNumElements();
        // Results are written back to the slots they came in through, starting at slot 0.
        for (unsigned i = kFixedResults; i < n; ++i) {
            B.CreateStore(to_slot(B, B.CreateExtractValue(ret, i)), slot(i - kFixedResults));
        }
        // Only fuel and depth are returned; the callee's context result is dropped.
        llvm::Value* out = llvm::UndefValue::get(fn->getReturnType());
        out = B.CreateInsertValue(out, B.CreateExtractValue(ret, 0), 0);
        out = B.CreateInsertValue(out, B.CreateExtractValue(ret, 1), 1);
        B.CreateRet(out);
    }
}

}  // namespace

ModuleFacts module_facts(const wabt::Module& module) {
    // Both facts are computed once per module and shared by every part.
    return {canonical_type_ids(module), frame_values_bound(module)};
}

void translate_part(const wabt::Module& module, const ModuleFacts& facts, bool metered, llvm::LLVMContext& C,
                    llvm::Module& M, const std::vector<bool>& defined, const CompileControl* control) {
    // Declaring first lets bodies find every callee and helper; the table entries come last
    // because they call the defined functions.
    ModuleGen gen(module, facts, metered, C, M, defined, control);
    gen.declare_all();
    gen.define_all();
    gen.define_table_entries();
}

}  // namespace engine_plugins::wasm::jit::detail
