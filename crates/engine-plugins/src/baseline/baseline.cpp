// The baseline compiler for a whole module: every function's body, a thunk
// per imported host function, an entry per export, linked in one buffer and
// made executable.

#include "baseline.hpp"

#include <sys/mman.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <wabt/ir.h>

#include "../jit/context.hpp"
#include "../jit/limits.hpp"
#include "../jit/module_ir.hpp"
#include "../jit/runtime_helpers.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "func_compiler.hpp"
#include "runtime_calls.hpp"

namespace engine_plugins::wasm::baseline {

namespace {


// Throws rather than returns, so a refusal found anywhere in a function's walk abandons the
// compile of the whole module; the message names what was not handled.
[[noreturn]] void unsupported(const std::string& what) { throw d::Unsupported(what); }

// Owns the executable mapping that holds every function's code. `funcs` is indexed by function
// index, and `frame` is the most stack one call level can take, which the store uses to size the
// compiled stack.
class BaselineCode final : public d::CompiledCode {
public:
    // `compile` resets `mapping` to null when mmap fails, so this never unmaps MAP_FAILED.
    ~BaselineCode() override {
        if (mapping) munmap(mapping, mapping_size);
    }
    void* function(std::uint32_t index) const override { return index < funcs.size() ? funcs[index] : nullptr; }
    jit::Tier tier() const override { return jit::Tier::Baseline; }
    std::uint64_t frame_bytes() const override { return frame; }

    void* mapping = nullptr;
    std::size_t mapping_size = 0;
    // The table entries, not the bodies: a caller goes through the entry, which sets up the pinned
    // registers from the C arguments.
    std::vector<void*> funcs;  // the functions' table entries
    std::uint64_t frame = 0;
};

// A host function called as compiled functions call each other: its
// arguments packed as the host interface takes them, the fuel handed over
// and taken back.
std::uint64_t emit_host_thunk(Assembler& a, const wabt::Func& f, std::uint32_t index) {
    // Packs each 8-byte argument slot, which sits downward from kArgs, into a 4-byte Val. Sixteen
    // Vals (MAX_HOST_PARAMS) fill the first 64 bytes of the frame. The result Val is zeroed at
    // +64, and +72 keeps kArgs, because the result goes back over the first argument slot. The
    // fuel goes into the context before the call, so the host's Caller can charge it. It is read
    // back afterwards, because a host function may have consumed some.
    d::check_host_import(f);
    const std::size_t np = f.GetNumParams();
    a.push(RBP);
    a.mov(RBP, RSP);
    // 80 is a multiple of 16, so the alignment that the push of RBP restored still holds for the C
    // call.
    a.alu_imm(Alu::Sub, RSP, 80, Size::Bits64);
    for (std::size_t k = 0; k < np; ++k) {
        a.mov(RAX, at(kArgs, -8 * static_cast<std::int32_t>(k)), Size::Bits32);
        a.mov(at(RSP, 4 * static_cast<std::int32_t>(k)), RAX, Size::Bits32);
    }
    a.mov_imm(at(RSP, 64), 0, Size::Bits32);
    a.mov(at(RSP, 72), kArgs);
    a.mov(at(kCtx, d::kCtxFuel), kFuel);
    a.mov(RDI, kCtx);
    a.mov_imm(RSI, index);
    a.lea(RDX, at(RSP, 0));
    a.lea(RCX, at(RSP, 64));
    a.mov_imm(RAX, reinterpret_cast<std::uint64_t>(&qv_jit_host));
    a.call(RAX);
    a.mov(kFuel, at(kCtx, d::kCtxFuel));
    if (f.GetNumResults() == 1) {
        a.mov(RDI, at(RSP, 72));
        // The 32-bit load zero-extends RAX, so the 64-bit store leaves the result's upper half
        // clear.
        a.mov(RAX, at(RSP, 64), Size::Bits32);
        a.mov(at(RDI, 0), RAX);
    }
    a.mov(RSP, RBP);
    a.pop(RBP);
    a.ret();
    // The thunk's stack use: 80 bytes of frame, the saved RBP and the return address.
    return 96;
}

// A function's entry in the run's table (a TableFn): the registers the
// baseline's code keeps set up from the C arguments, the C caller's own
// saved and given back, and the fuel and depth returned.
std::uint64_t emit_table_entry(Assembler& a, ModuleLayout& layout, std::uint32_t index) {
    // The registers a C caller expects back unchanged. The compiled code uses them for its pinned
    // values, so they are saved here and restored in reverse order.
    static constexpr Reg kSaved[] = {RBX, RBP, R12, R13, R14, R15};
    for (Reg r : kSaved) a.push(r);
    // Six pushes and the return address: 16-byte aligned again after this.
    a.alu_imm(Alu::Sub, RSP, 8, Size::Bits64);
    // The C arguments, in order, are the context, fuel, call depth, argument pointer and count of
    // values below. The memory's base and size are loaded from the context on every entry.
    a.mov(kCtx, RDI);
    a.mov(kFuel, RSI);
    a.mov(kDepth, RDX);
    a.mov(kArgs, RCX);
    a.mov(kValuesBelow, R8);
    a.mov(kMemBase, at(kCtx, d::kCtxMem));
    a.mov(kMemSize, at(kCtx, d::kCtxMemSize));
    // The rel32 points nowhere yet. `compile` patches it to the function's start once every body
    // has been laid out.
    layout.call_fixups.emplace_back(a.call_rel32(), index);
    // The fuel comes back in RAX and the depth in RDX. A C caller receives this pair as two 64-bit
    // values.
    a.mov(RAX, kFuel);
    a.mov(RDX, kDepth);
    a.alu_imm(Alu::Add, RSP, 8, Size::Bits64);
    for (auto r = std::rbegin(kSaved); r != std::rend(kSaved); ++r) a.pop(*r);
    a.ret();
    return 8 * (std::size(kSaved) + 2);
}

// Fills the gap with int3 bytes, so a jump into the padding traps instead of running stray bytes.
void align(Assembler& a, std::size_t to) {
    while (a.size() % to) a.code().push_back(0xCC);  // int3
}

}  // namespace

bool available() {
#if defined(__x86_64__)
    // Computed once and cached by the function-local static. A CPUID leaf the processor lacks also
    // gives false.
    static const bool ok = [] {
        unsigned eax, ebx, ecx, edx;
        if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
        const bool sse41 = ecx & (1u << 19), popcnt = ecx & (1u << 23);
        if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
        const bool bmi1 = ebx & (1u << 3);
        if (!__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) return false;
        const bool lzcnt = ecx & (1u << 5);
        return sse41 && popcnt && bmi1 && lzcnt;
    }();
    return ok;
#else
    return false;
#endif
}

// Emits every function, imports as host thunks. Then it emits one table entry per function and
// patches the entries' calls. It bounds the frame against the compiled stack, and copies the code
// into a fresh mapping that it then makes executable.
std::unique_ptr<d::CompiledCode> compile(const wabt::Module& module, bool metered, const d::CompileControl* control) {
    if (!available()) unsupported("the baseline compiler needs x86-64 with SSE4.1, POPCNT, LZCNT and BMI1");
    Assembler a;
    ModuleLayout layout;
    // Canonical ids for the types, so that call_indirect compares one word against a table entry's
    // type.
    layout.type_ids = d::canonical_type_ids(module);
    layout.frame_bound = d::frame_values_bound(module);
    const std::size_t nfuncs = module.funcs.size();
    // Buffer offsets of each function's code; the table entries' call fixups are patched to these.
    std::vector<std::size_t> starts(nfuncs, 0);
    std::uint64_t frame = 0;
    for (std::size_t i = 0; i < nfuncs; ++i) {
        const wabt::Func& f = *module.funcs[i];
        align(a, 16);
        starts[i] = a.size();
        if (i < module.num_func_imports) {
            frame = std::max(frame, emit_host_thunk(a, f, static_cast<std::uint32_t>(i)));
            continue;
        }
        // This body is only a call to the trap helper, with the stack-exhausted code and zeroed
        // details.
        if (d::fails_on_entry(f)) {
            a.mov(RDI, kCtx);
            a.mov_imm(RSI, d::kStackExhausted);
            a.alu(Alu::Xor, RDX, RDX, Size::Bits32);
            a.alu(Alu::Xor, RCX, RCX, Size::Bits32);
            a.alu(Alu::Xor, R8, R8, Size::Bits32);
            a.mov_imm(RAX, reinterpret_cast<std::uint64_t>(&qv_jit_trap));
            a.call(RAX);
            continue;
        }
        FuncCompiler fc(a, module, static_cast<std::uint32_t>(i), metered, layout, control);
        fc.compile();
        frame = std::max(frame, fc.frame_bytes());
    }
    // Every function's entry in the table, which every call goes through.
    std::vector<std::size_t> table_entries(nfuncs, 0);
    std::uint64_t entry_frame = 0;
    for (std::size_t i = 0; i < nfuncs; ++i) {
        align(a, 16);
        table_entries[i] = a.size();
        entry_frame = emit_table_entry(a, layout, static_cast<std::uint32_t>(i));
    }
    // The worst single call level is the largest body frame plus the 64 bytes a table entry
    // pushes.
    frame += entry_frame;
    for (const auto& [field, func] : layout.call_fixups) a.patch_rel32(field, static_cast<std::int64_t>(starts[func]));
    // Room for the return address and alignment beside each frame.
    frame += 64;
    // Depths 0 through MAX_CALL_DEPTH each take up to `frame` bytes, so all of them must fit in
    // the compiled stack.
    if (frame * (MAX_CALL_DEPTH + 1) > d::kMaxJitStack) unsupported("function frames too large for the compiled stack");

    auto code = std::make_unique<BaselineCode>();
    code->frame = frame;
    const std::size_t page = 4096;
    // Rounded up to whole pages, and at least one page. For example, 5000 bytes of code map 8192.
    code->mapping_size = std::max<std::size_t>((a.size() + page - 1) / page * page, page);
    // The mapping is writable while the code is copied in, and is then switched to read and
    // execute. It is never both at once.
    code->mapping = mmap(nullptr, code->mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code->mapping == MAP_FAILED) {
        code->mapping = nullptr;
        throw std::runtime_error("code generation failed: no memory for the code");
    }
    if (a.size()) std::memcpy(code->mapping, a.code().data(), a.size());
    if (mprotect(code->mapping, code->mapping_size, PROT_READ | PROT_EXEC) != 0) {
        // The unique_ptr's destructor unmaps the region as this exception leaves.
        throw std::runtime_error("code generation failed: the code could not be made executable");
    }
    auto* base = static_cast<std::uint8_t*>(code->mapping);
    code->funcs.resize(nfuncs);
    // These are the addresses of the table entries, not of the function bodies.
    for (std::size_t i = 0; i < nfuncs; ++i) code->funcs[i] = base + table_entries[i];
    return code;
}

}  // namespace engine_plugins::wasm::baseline
