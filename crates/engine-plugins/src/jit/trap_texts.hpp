#pragma once

// What each kind of trap says, on every tier: the interpreter's words, to
// the letter (it is the reference), so that a plugin's log reads the same
// whichever code ran it.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "context.hpp"

namespace engine_plugins::wasm::jit::detail {

// By TrapCode. An access out of bounds adds where it was (see trap_text).
inline constexpr const char* kTrapTexts[] = {
    "out of fuel",                                             // kOutOfFuel
    "unreachable executed",                                    // kUnreachable
    "integer divide by zero",                                  // kDivByZero
    "integer overflow",                                        // kIntOverflow
    "invalid conversion to integer",                           // kInvalidConversion
    "out of bounds memory access",                             // kMemoryOutOfBounds
    "undefined table index",                                   // kUndefinedElement
    "uninitialized table element",                             // kUninitializedElement
    "indirect call signature mismatch",                        // kSignatureMismatch
    "call stack exhausted",                                    // kStackExhausted
    "out of bounds memory access: memory.fill out of bounds",  // kFillOutOfBounds
    // The interpreter's own words for this one lack the plural.
    "out of bounds memory access: memory.copy out of bound",   // kCopyOutOfBounds
    "out of bounds memory access: memory.init out of bounds",  // kInitOutOfBounds
};
static_assert(sizeof kTrapTexts / sizeof kTrapTexts[0] == kTrapCodeCount);

// The text of a trap; for an access out of bounds, `address` + `size`
// against the memory's `bytes`.
inline std::string trap_text(TrapCode code, std::uint64_t address = 0, std::uint64_t size = 0,
                             std::uint64_t bytes = 0) {
    if (code < 0 || code >= kTrapCodeCount) return "unknown trap";
    if (code != kMemoryOutOfBounds) return kTrapTexts[code];
    char where[96];
    std::snprintf(where, sizeof where, ": access at %" PRIu64 "+%" PRIu64 " >= max value %" PRIu64, address, size,
                  bytes);
    return std::string(kTrapTexts[code]) + where;
}

}  // namespace engine_plugins::wasm::jit::detail
