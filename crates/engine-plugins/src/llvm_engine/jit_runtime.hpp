#pragma once

// What compiled code and the runtime around it share. The layout of
// JitContext is read by the generated code at fixed offsets.

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_plugins/wasm.hpp"

// The runtime's helpers that compiled code of every tier calls, with the
// context of the call first; defined in engine.cpp.
extern "C" {
[[noreturn]] void qv_jit_trap(void* ctx, std::int32_t code, std::uint64_t a, std::uint64_t b, std::uint64_t c);
void qv_jit_host(void* ctx, std::uint32_t index, void* args, void* results);
std::int32_t qv_jit_memory_grow(void* ctx, std::uint32_t pages);
void qv_jit_memory_fill(void* ctx, std::uint32_t dst, std::uint32_t value, std::uint32_t n);
void qv_jit_memory_copy(void* ctx, std::uint32_t dst, std::uint32_t src, std::uint32_t n);
void qv_jit_memory_init(void* ctx, std::uint32_t segment, std::uint32_t dst, std::uint32_t src, std::uint32_t n);
void qv_jit_data_drop(void* ctx, std::uint32_t segment);
}

namespace engine_plugins::wasm::jit::detail {

// Canonical type ids count from 1, so that a table of zero bytes is a table
// of empty entries: tables live in lazily committed mappings.
inline constexpr std::uint64_t kNullType = 0;
// The id of a function whose type index names nothing: it matches no call.
inline constexpr std::uint64_t kNoType = ~std::uint64_t{0};

struct TableEntry {
    std::uint64_t type;  // canonical type id, kNullType when empty
    void* fn;
};

struct TableRef {
    TableEntry* entries;
    std::uint64_t size;
};

struct StoreState;

struct JitContext {
    std::uint8_t* mem;         // 0
    std::uint64_t mem_size;    // 8   bytes
    std::uint64_t fuel;        // 16
    std::uint64_t depth;       // 24  active frames
    std::uint64_t vtop;        // 32  values of all frames below the callee's locals
    std::uint64_t* globals;    // 40
    TableRef* tables;          // 48
    StoreState* store;         // 56
    void* const* funcs;        // 64  the compiled functions, by index
};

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
    kHostFailure,
};

struct DataSegment {
    std::vector<std::uint8_t> bytes;
    bool dropped = false;
};

// Everything of one instance that the helpers called from compiled code need.
struct StoreState {
    JitContext ctx{};
    void* data = nullptr;
    bool metered = false;
    std::uint64_t max_pages = 0;
    bool has_memory = false;
    bool memory_exported = false;
    std::vector<const HostFuncDef*> hosts;
    std::vector<DataSegment> data_segments;
    std::jmp_buf jmp;
    // The reason of the last failed run.
    std::string message;
    bool out_of_fuel = false;
    std::optional<std::string> resource_failure;

    std::optional<MemoryView> memory_view() const {
        if (!memory_exported) return std::nullopt;
        return MemoryView{ctx.mem, ctx.mem_size};
    }
};

}  // namespace engine_plugins::wasm::jit::detail
