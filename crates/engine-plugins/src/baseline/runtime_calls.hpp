#pragma once

// What the baseline's code calls besides the runtime's helpers: the
// conversions it leaves to C.

#include <cstdint>

#include "../jit/context.hpp"
#include "../jit/runtime_helpers.hpp"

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
