#pragma once

// The machine code of one module, whichever tier made it.

#include <cstdint>

#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins::wasm::jit::detail {

// An export's entry, called from C: arguments and results in 64-bit slots.
using EntryFn = void (*)(void* ctx, const std::uint64_t* args, std::uint64_t* results);

// Alive as long as any instance runs it.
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

}  // namespace engine_plugins::wasm::jit::detail
