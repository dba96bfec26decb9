#pragma once

// Reading and writing a plugin's linear memory. Pointers and lengths arrive as
// signed 32-bit values; a range is inside the memory when both are 0 or more
// and their sum, computed in 64 bits, does not pass the memory's size. Nothing
// here ever traps: bad ranges read as empty or zeros and write nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_plugins/wasm.hpp"

namespace engine_plugins {

// The guest bytes [ptr, ptr + len) when the range lies inside the memory.
std::optional<std::span<std::uint8_t>> guest_range(const wasm::Caller& caller, std::int32_t ptr, std::uint64_t len);

// The same for bytes that a host function reads: charges the call one unit of
// fuel per 64 bytes, and gives nothing when the fuel cannot pay for them.
std::optional<std::span<std::uint8_t>> guest_read(const wasm::Caller& caller, std::int32_t ptr, std::uint64_t len);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view utf8);

// Text in: the empty text without memory or for a range outside it. Reads
// are charged as guest_read charges them.
std::string read_string(const wasm::Caller& caller, std::int32_t ptr, std::int32_t len);
// The same into `out`, replacing its contents and keeping its capacity, for
// callers that must not allocate once the buffer has grown.
void read_string_into(const wasm::Caller& caller, std::int32_t ptr, std::int32_t len, std::string& out);

// Float array in: exactly `count` values, zeros when the range is outside.
std::vector<float> read_f32s(const wasm::Caller& caller, std::int32_t ptr, std::size_t count);
// The same into a fixed buffer, for callers that must not allocate.
void read_f32s_into(const wasm::Caller& caller, std::int32_t ptr, std::span<float> out);

// Text out: writes min(text size, max(cap, 0)) bytes at ptr and returns the
// count, or writes nothing and returns 0 when those bytes are not inside.
std::uint32_t write_str(const wasm::Caller& caller, std::int32_t ptr, std::int32_t cap, std::string_view text);

}  // namespace engine_plugins
