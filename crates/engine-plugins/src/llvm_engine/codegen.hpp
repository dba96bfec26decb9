#pragma once

// Translates a validated wabt module to LLVM IR and compiles it with ORC.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wabt {
struct Func;
struct Module;
}

#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins::wasm::jit::detail {

// Thrown while translating: the module uses something the compiler does not
// handle, and runs on the interpreter.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A compile stopped because it was cancelled.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("the compile was cancelled") {}
};

// Shared between a compile and whoever may want it stopped: once set, the
// compile ends as soon as it reaches a point where it looks (every thousand
// operators it translates, between LLVM's passes, before each function's
// machine code), throwing Cancelled.
struct CompileControl {
    std::atomic<bool> cancelled{false};
};
// Whether `control` asks its compile to stop; a null one never does.
inline bool is_cancelled(const CompileControl* control) {
    return control && control->cancelled.load(std::memory_order_relaxed);
}
// Throws Cancelled when it does.
inline void throw_if_cancelled(const CompileControl* control) {
    if (is_cancelled(control)) throw Cancelled();
}

// Limits of compiled code on every tier. Functions with more declared locals
// run on the interpreter: their frames would make compile time grow without
// bound. The stack compiled code runs on holds MAX_CALL_DEPTH frames of the
// largest size and no more than this.
inline constexpr std::uint32_t kMaxCompiledLocals = 4096;
inline constexpr std::uint64_t kMaxJitStack = 1ull << 30;

using EntryFn = void (*)(void* ctx, const std::uint64_t* args, std::uint64_t* results);

// The machine code of one module, alive as long as any instance of it.
class CompiledCode {
public:
    virtual ~CompiledCode() = default;
    // Per function index (imports first): the compiled function, for tables.
    virtual void* function(std::uint32_t index) const = 0;
    // All of them, in index order: what functions of one chunk call those of
    // another through.
    virtual void* const* functions() const = 0;
    // The entry of an exported (or start) function, null when it has none.
    virtual EntryFn entry(std::uint32_t index) const = 0;
    virtual Tier tier() const = 0;
    bool quick_tier() const { return tier() != Tier::Optimised; }
    // A bound on the machine stack one compiled frame takes.
    virtual std::uint64_t frame_bytes() const = 0;
};

// The canonical id of each type index, from 1: equal signatures share one.
std::vector<std::uint64_t> canonical_type_ids(const wabt::Module& module);

// What decides how long a function takes to compile and how much memory
// that needs, counted without recursion.
struct FunctionMeasure {
    std::uint64_t operators = 0;       // nested ones included
    std::uint64_t depth = 0;           // deepest nesting of blocks, loops and ifs
    std::uint64_t join_edges = 0;      // branches, one per distinct target of a table
    std::uint64_t branch_values = 0;   // values those edges and the ifs' ends carry
    std::uint64_t locals_written = 0;  // distinct locals set anywhere
};
FunctionMeasure measure(const wabt::Module& module, const wabt::Func& func);

// Why a binary module is beyond the compiler's budgets on its size and
// nesting, found without building anything of it; empty when within them.
std::string over_budget(const std::uint8_t* binary, std::size_t size);

// Empties every function body without recursion, so that destroying the
// module afterwards takes no stack in proportion to how deep bodies nest.
void dismantle_bodies(wabt::Module& module);

// Lowers the calling thread's scheduling priority, for threads that compile
// in the background while frames go on.
void lower_priority_of_this_thread();

// Throws Unsupported when the module is beyond what the compiler takes
// (and, for Tier::Optimised, beyond what the optimiser takes),
// Cancelled when `control` asks for it; other failures as std::runtime_error.
std::unique_ptr<CompiledCode> compile_module(const wabt::Module& module, bool metered,
                                             const std::vector<std::uint32_t>& entries, Tier tier,
                                             const CompileControl* control = nullptr);

}  // namespace engine_plugins::wasm::jit::detail
