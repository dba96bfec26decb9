#pragma once

// What a plugin call may cost and hold. Every engine behind wasm.hpp charges
// fuel from this one table and keeps these limits, so that a module costs the
// same and is refused or stopped at the same point whichever engine runs it.
// Valid C++17: the engines' own sources may be built at that level.
//
// Fuel per WebAssembly operator, counted when the operator executes:
//
//   operator                          units
//   --------------------------------  ------------------------------------------
//   block, loop, nop, drop            0
//   end of a block, loop or if        0
//   end of a function body            1   (the return it performs)
//   if                                1
//   else                              1   when the then-arm runs into it (the
//                                         jump over the else-arm); 0 otherwise
//   br                                1
//   br_table                          2
//   br_if                             1, plus 1 when the branch is taken
//   return                            1
//   call, call_indirect               1, plus the callee's locals (below)
//   a function's declared locals      ceil(n / 8) for n declared locals (the
//                                     parameters are not counted), charged
//                                     when the function is entered
//   memory.fill, memory.copy,
//   memory.init                       1 + ceil(n / 64) for n bytes
//   memory.grow                       1 + 1024 per page asked for (one unit per
//                                     64 bytes), pages counted up to
//                                     MAX_MEMORY_PAGES
//   table.fill, table.copy,
//   table.init                        1 + n for n elements
//   table.grow                        1 + n for n elements asked for, counted
//                                     up to MAX_TABLE_ELEMENTS
//   every other operator              1
//
// Host functions add, on top of the call that reaches them, one unit per 64
// bytes (rounded up) of guest memory they read.
//
// A charge that the remaining fuel cannot pay ends the call with "out of
// fuel" before the operator runs, and leaves the fuel at 0.

#include <cstdint>

namespace engine_plugins::wasm {

inline constexpr std::uint64_t FUEL_PER_OPERATOR = 1;
inline constexpr std::uint64_t FUEL_BR_TABLE = 2;
inline constexpr std::uint64_t FUEL_BRANCH_TAKEN = 1;
// Locals per unit, rounded up.
inline constexpr std::uint64_t LOCALS_PER_FUEL = 8;
// Bytes per unit for bulk memory operations and host reads, rounded up.
inline constexpr std::uint64_t BYTES_PER_FUEL = 64;
inline constexpr std::uint64_t WASM_PAGE_BYTES = 65536;

constexpr std::uint64_t fuel_for_locals(std::uint64_t n) { return (n + LOCALS_PER_FUEL - 1) / LOCALS_PER_FUEL; }
constexpr std::uint64_t fuel_for_bytes(std::uint64_t n) { return (n + BYTES_PER_FUEL - 1) / BYTES_PER_FUEL; }

// Limits of one store. A module whose declared minimum passes one fails to
// instantiate; a grow past one returns -1, as a refused grow does in
// WebAssembly.
//
// Linear memory: 16,384 pages of 64 KiB, 1 GiB.
inline constexpr std::uint64_t MAX_MEMORY_PAGES = 16384;
// Elements of any one table.
inline constexpr std::uint64_t MAX_TABLE_ELEMENTS = 1000000;
// Instances and memories per store: the WebAssembly defaults, one instance
// with at most one memory. Tables per store: enough for any compiler's output,
// and few enough that all of them at their limit stay below 1 GiB.
inline constexpr std::uint32_t MAX_INSTANCES = 1;
inline constexpr std::uint32_t MAX_MEMORIES = 1;
inline constexpr std::uint32_t MAX_TABLES = 100;
// Bytes of one module, binary or text, checked before it is read or
// parsed: everything a module makes the runtime allocate before it runs
// (its code, data segments and custom sections, and the copies reading them
// takes) is bounded by a small multiple of this.
inline constexpr std::uint64_t MAX_MODULE_BYTES = 64ull << 20;
// Reading a br_table costs the reader one step for every label between the
// innermost one and each target: a table of thousands of targets deep inside
// thousands of blocks takes time far beyond its size. A module is refused
// before it is read when its tables' steps, summed over every target, pass
// this base and a share per byte of the module.
inline constexpr std::uint64_t MAX_TABLE_REACH_BASE = 1ull << 29;
inline constexpr std::uint64_t MAX_TABLE_REACH_PER_BYTE = 64;
// Values on the stack of all active frames together (parameters, locals and
// operands). Entering a function past it fails with "call stack exhausted".
inline constexpr std::uint64_t MAX_VALUE_STACK = 1u << 20;
// Active frames; a call past it fails with "call stack exhausted".
inline constexpr std::uint64_t MAX_CALL_DEPTH = 1000;

}  // namespace engine_plugins::wasm

namespace engine_plugins {

// What one call of a plugin may queue through the host functions, all kinds
// of requests together (draws, uploads, frees, sounds, retained draws), and
// the bytes those requests copy out of guest memory (texts, names, pixels,
// vertices, indices). A host function past either bound ends the call as a
// "resource limit" failure.
inline constexpr std::uint64_t MAX_QUEUED_REQUESTS = 1000000;
inline constexpr std::uint64_t MAX_QUEUED_BYTES = 256ull << 20;
// Live retained draws of one plugin, across calls.
inline constexpr std::uint64_t MAX_RETAINED_DRAWS = 1000000;
// Keys plus values of one plugin's persistent store, in bytes.
inline constexpr std::uint64_t MAX_STORE_BYTES = 1u << 20;

}  // namespace engine_plugins
