#pragma once

// The machine code of one module, or of some of its functions, whichever
// tier made it.

#include <cstdint>

#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins::wasm::jit::detail {

// Alive as long as any instance runs it.
class CompiledCode {
public:
    virtual ~CompiledCode() = default;
    // Function `index` (imports first) as a TableFn (context.hpp), or null
    // when this code does not hold it.
    virtual void* function(std::uint32_t index) const = 0;
    virtual Tier tier() const = 0;
    bool quick_tier() const { return tier() != Tier::Optimised; }
    // A bound on the machine stack one compiled frame takes.
    virtual std::uint64_t frame_bytes() const = 0;
};

}  // namespace engine_plugins::wasm::jit::detail
