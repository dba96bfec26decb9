#pragma once

// The layout compiled code of every tier reads at fixed offsets: the
// context a run passes to each function, the entries of its tables and the
// kinds of trap its code leaves with, and the convention by which any
// function is called through the run's table of functions, whichever tier
// made it. Compilers reach the context only by the offsets named here,
// which the static_asserts tie to the struct.

#include <cstddef>
#include <cstdint>

namespace engine_plugins::wasm::jit::detail {

// Canonical type ids count from 1, so that a table of zero bytes is a table
// of empty entries: tables live in lazily committed mappings.
inline constexpr std::uint64_t kNullType = 0;
// The id of a function whose type index names nothing: it matches no call.
inline constexpr std::uint64_t kNoType = ~std::uint64_t{0};

struct TableEntry {
    std::uint64_t type;  // canonical type id, kNullType when empty
    std::uint64_t func;  // the function's index, called through the context's table
};

struct TableRef {
    TableEntry* entries;
    std::uint64_t size;
};

// What the runtime keeps of an instance beside the context; opaque to code.
struct StoreState;

struct JitContext {
    std::uint8_t* mem;         // the linear memory's base, fixed for the instance
    std::uint64_t mem_size;    // bytes
    std::uint64_t fuel;        // a signed count while code runs
    std::uint64_t depth;       // active frames
    std::uint64_t vtop;        // values of all frames below the callee's locals
    std::uint64_t* globals;
    TableRef* tables;
    StoreState* store;
    void* const* funcs;        // every function by index, as a TableFn
    std::uint64_t* heat;       // per function: calls and loop iterations on the baseline's code
};

// What a call through `funcs` returns: the fuel left and the callee's depth.
struct FuelDepth {
    std::uint64_t fuel;
    std::uint64_t depth;
};
// A function as every tier calls it through the table, with the C
// convention: `depth` counts the callee's frame, `args` points at the first
// argument's 64-bit slot with argument k at args[-k] (f32 and i32 in the low
// half), where the callee leaves its results the same way, and
// `values_below` counts the values of every frame below the callee's
// locals, its arguments included.
using TableFn = FuelDepth (*)(void* ctx, std::uint64_t fuel, std::uint64_t depth, std::uint64_t* args,
                              std::uint64_t values_below);

// Offsets of the context's fields, of a table reference's and of an entry's.
inline constexpr std::int32_t kCtxMem = 0, kCtxMemSize = 8, kCtxFuel = 16, kCtxDepth = 24, kCtxVtop = 32,
                              kCtxGlobals = 40, kCtxTables = 48, kCtxStore = 56, kCtxFuncs = 64, kCtxHeat = 72;
static_assert(offsetof(JitContext, mem) == kCtxMem && offsetof(JitContext, mem_size) == kCtxMemSize &&
              offsetof(JitContext, fuel) == kCtxFuel && offsetof(JitContext, depth) == kCtxDepth &&
              offsetof(JitContext, vtop) == kCtxVtop && offsetof(JitContext, globals) == kCtxGlobals &&
              offsetof(JitContext, tables) == kCtxTables && offsetof(JitContext, store) == kCtxStore &&
              offsetof(JitContext, funcs) == kCtxFuncs && offsetof(JitContext, heat) == kCtxHeat);
inline constexpr std::int32_t kTableEntries = 0, kTableSize = 8, kTableRefBytes = 16;
static_assert(offsetof(TableRef, entries) == kTableEntries && offsetof(TableRef, size) == kTableSize &&
              sizeof(TableRef) == kTableRefBytes);
inline constexpr std::int32_t kEntryType = 0, kEntryFunc = 8, kEntryBytes = 16, kEntryShift = 4;
static_assert(offsetof(TableEntry, type) == kEntryType && offsetof(TableEntry, func) == kEntryFunc &&
              sizeof(TableEntry) == kEntryBytes && (1 << kEntryShift) == kEntryBytes);

enum TrapCode : std::int32_t {
    kOutOfFuel = 0,
    kUnreachable,
    kDivByZero,
    kIntOverflow,
    kInvalidConversion,
    kMemoryOutOfBounds,
    kUndefinedElement,
    kUninitializedElement,
    kSignatureMismatch,
    kStackExhausted,
    kFillOutOfBounds,
    kCopyOutOfBounds,
    kInitOutOfBounds,
    kTrapCodeCount,  // how many there are; what each says is in trap_texts.hpp
};

}  // namespace engine_plugins::wasm::jit::detail
