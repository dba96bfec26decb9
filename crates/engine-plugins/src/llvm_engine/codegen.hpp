#pragma once

// Translates a validated wabt module to LLVM IR and compiles it with ORC.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wabt {
struct Module;
}

#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins::wasm::jit::detail {

// Thrown while translating: the module uses something the compiler does not
// handle, and runs on the interpreter.
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using EntryFn = void (*)(void* ctx, const std::uint64_t* args, std::uint64_t* results);

// The machine code of one module, alive as long as any instance of it.
class CompiledCode {
public:
    virtual ~CompiledCode() = default;
    // Per function index (imports first): the compiled function, for tables.
    virtual void* function(std::uint32_t index) const = 0;
    // The entry of an exported (or start) function, null when it has none.
    virtual EntryFn entry(std::uint32_t index) const = 0;
    virtual bool quick_tier() const = 0;
    // A bound on the machine stack one compiled frame takes.
    virtual std::uint64_t frame_bytes() const = 0;
};

// The canonical id of each type index: equal signatures share one.
std::vector<std::uint64_t> canonical_type_ids(const wabt::Module& module);

// Throws Unsupported; other failures as std::runtime_error.
std::unique_ptr<CompiledCode> compile_module(const wabt::Module& module, bool metered,
                                             const std::vector<std::uint32_t>& entries, Tier tier);

}  // namespace engine_plugins::wasm::jit::detail
