#pragma once

// The runtime's helpers that compiled code of every tier calls, each with
// the context of the call first. Declared once, here; the list below is
// what the optimiser declares in its code (types derived from these
// declarations) and what the runtime links that code against, by name.

#include <cstddef>
#include <cstdint>

extern "C" {
[[noreturn]] void qv_jit_trap(void* ctx, std::int32_t code, std::uint64_t a, std::uint64_t b, std::uint64_t c);
void qv_jit_host(void* ctx, std::uint32_t index, void* args, void* results);
std::int32_t qv_jit_memory_grow(void* ctx, std::uint32_t pages);
void qv_jit_memory_fill(void* ctx, std::uint32_t dst, std::uint32_t value, std::uint32_t n);
void qv_jit_memory_copy(void* ctx, std::uint32_t dst, std::uint32_t src, std::uint32_t n);
void qv_jit_memory_init(void* ctx, std::uint32_t segment, std::uint32_t dst, std::uint32_t src, std::uint32_t n);
void qv_jit_data_drop(void* ctx, std::uint32_t segment);
}

// X(enumerator, function)
#define QV_JIT_RUNTIME_HELPERS(X)          \
    X(Trap, qv_jit_trap)                   \
    X(Host, qv_jit_host)                   \
    X(MemoryGrow, qv_jit_memory_grow)      \
    X(MemoryFill, qv_jit_memory_fill)      \
    X(MemoryCopy, qv_jit_memory_copy)      \
    X(MemoryInit, qv_jit_memory_init)      \
    X(DataDrop, qv_jit_data_drop)

namespace engine_plugins::wasm::jit::detail {

enum class Helper : std::uint8_t {
#define QV_HELPER_ENUM(e, f) e,
    QV_JIT_RUNTIME_HELPERS(QV_HELPER_ENUM)
#undef QV_HELPER_ENUM
};

#define QV_HELPER_COUNT(e, f) +1
inline constexpr std::size_t kHelperCount = 0 QV_JIT_RUNTIME_HELPERS(QV_HELPER_COUNT);
#undef QV_HELPER_COUNT

// Names, in the order of Helper.
inline constexpr const char* kHelperNames[kHelperCount] = {
#define QV_HELPER_NAME(e, f) #f,
    QV_JIT_RUNTIME_HELPERS(QV_HELPER_NAME)
#undef QV_HELPER_NAME
};

}  // namespace engine_plugins::wasm::jit::detail
