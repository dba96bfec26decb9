#pragma once

// Limits of compiled code and budgets of the compilers, for every tier.
// The budgets keep any module from making a compiler take memory or time
// without bound; measured on modules made to hit each one. Past any of them
// a module runs on the interpreter, which handles every valid module in
// memory proportional to its size. The demo's plugins and C plugins of
// ordinary size stay far below all of them.

#include <cstdint>

namespace engine_plugins::wasm::jit::detail {

// Functions with more declared locals run on the interpreter: their frames
// would make compile time grow without bound.
inline constexpr std::uint32_t kMaxCompiledLocals = 4096;
// The stack compiled code runs on holds MAX_CALL_DEPTH frames of the
// largest size and no more than this.
inline constexpr std::uint64_t kMaxJitStack = 1ull << 30;

// Nesting: beyond it LLVM's own passes recurse deep enough to matter.
inline constexpr std::uint64_t kMaxNesting = 10000;
// Operators of one function: LLVM's time and memory for a function grow with
// its size (about 20 us and 2 KiB an operator on the quick tier), and a
// function is the smallest unit a compile can be cancelled between.
inline constexpr std::uint64_t kMaxFunctionOperators = 100000;
// Values carried by branches and block ends in one function: each is an
// operand of a phi, which the code generator handles one by one.
inline constexpr std::uint64_t kMaxBranchValues = 1000000;
// Operators of a module: what bounds the time of the whole compile (a
// minute of one core at the most), chunks keeping its memory bounded.
inline constexpr std::uint64_t kMaxModuleOperators = 2000000;
// The optimising tier puts locals in registers: a local set anywhere may
// need a phi at every join, so its work grows with joins times such locals
// (a 1000-state machine with a thousand locals took 47 s). Past these a
// module is not optimised: by size it gets the quick tier, which keeps
// locals in its frame; asked for the optimised tier, it keeps the code it has.
inline constexpr std::uint64_t kMaxOptimisedPhiWork = 200000;
inline constexpr std::uint64_t kMaxOptimisedFunctionOperators = 20000;
// Operators of one request that get the optimiser's full pipeline, in the
// request's order (the hottest first; a whole module in index order); the
// rest get a lighter one. The full pipeline and the backend at its level take
// about five times as long an operator as the light one, which keeps locals
// in registers but leaves out the costly passes and the backend's optimising
// level: a batch of hot functions is optimised in full, and a module of a
// megabyte asked for at once stays within seconds.
inline constexpr std::uint64_t kFullyOptimisedOperators = 12000;

}  // namespace engine_plugins::wasm::jit::detail
