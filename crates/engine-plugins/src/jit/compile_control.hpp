#pragma once

// How a compile of any tier ends other than with code: the module uses what
// the compilers do not handle, or whoever asked for the compile stopped it.

#include <atomic>
#include <stdexcept>

namespace engine_plugins::wasm::jit::detail {

// Thrown while compiling: the module uses something the compiler does not
// handle, and runs on the interpreter (or keeps the code it has).
struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A compile stopped because it was cancelled.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("the compile was cancelled") {}
};

// Shared between a compile and whoever may want it stopped: once set, the
// compile ends as soon as it reaches a point where it looks, throwing
// Cancelled.
struct CompileControl {
    std::atomic<bool> cancelled{false};
};
// Whether `control` asks its compile to stop; a null one never does.
inline bool is_cancelled(const CompileControl* control) {
    return control && control->cancelled.load(std::memory_order_relaxed);
}
// Throws Cancelled when it does.
inline void throw_if_cancelled(const CompileControl* control) {
    if (is_cancelled(control)) throw Cancelled();
}

}  // namespace engine_plugins::wasm::jit::detail
