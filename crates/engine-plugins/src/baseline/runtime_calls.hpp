#pragma once

// What the baseline's code calls: the runtime's helpers (defined beside the
// compiled engine's store) and the conversions it leaves to C.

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

namespace engine_plugins::wasm::baseline::calls {

// Saturating truncations: NaN to 0, out of range to the nearest bound.
std::int64_t sat_i32_s(double x);
std::int64_t sat_i32_u(double x);
std::int64_t sat_i64_s(double x);
std::uint64_t sat_i64_u(double x);
std::uint64_t trunc_u64(double x);  // x already checked to be in range
float f32_from_u64(std::uint64_t x);
double f64_from_u64(std::uint64_t x);

}  // namespace engine_plugins::wasm::baseline::calls
