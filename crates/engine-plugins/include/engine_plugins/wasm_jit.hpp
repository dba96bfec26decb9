#pragma once

// The compiling WebAssembly engine: the same contract as the interpreter of
// wasm.hpp (the same fuel table, limits, trap descriptions and host function
// interface), with the module's code compiled to machine code by our
// baseline compiler in this process and by LLVM in the compile process,
// qv-wasm-compiler, whose code is checked and linked here. A module that
// uses what the compilers do not handle (SIMD, threads,
// reference-type and table operators, passive element segments, imports
// other than functions) runs on the interpreter instead, behind the same
// classes, so callers need not care.
//
// Reading, validation and their error texts are the interpreter's: a module
// the interpreter refuses is refused here with the same line.
//
// Fuel: operators add their cost to a charge known when compiling. It is
// tested against the fuel just before anything observable (a store, a
// global.set, a call, bulk memory), on loop back edges whose body has no
// test on some path, and in the path of every trap; elsewhere (joins,
// returns) it is only subtracted. Nothing observable happens between the
// operator where an operator-by-operator count runs out and the next test,
// so a call that runs out stops with exactly the stores, host calls and trap
// that such a count would have let happen, and the fuel at 0, on every tier.
//
// Sandbox: linear memory is a reserved, lazily committed region of the
// declared maximum (at most MAX_MEMORY_PAGES pages); every access is checked
// against the current size explicitly (except where the address's bits keep
// it inside the memory's initial size, which it never shrinks below), so a
// trap is exact and nothing outside the memory can be reached. Call depth
// and the value stack are counted, not measured on the native stack, and
// compiled code runs on a stack of its own
// sized for the deepest allowed calls, so exhaustion happens at the same call
// on every machine and tier. NaN results of arithmetic are made canonical
// where their bits can be seen, as the interpreter gives them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_plugins/wasm.hpp"

namespace engine_plugins::wasm {

enum class EngineKind : std::uint8_t { Interpreter, Compiled };

// The engine plugins run on: compiled code, unless QV_WASM_ENGINE=interp
// asks for the interpreter (the reference). Read here only.
EngineKind engine_kind_from_environment();

}  // namespace engine_plugins::wasm

namespace engine_plugins::wasm::jit {

// How much the compiler optimises; fuel, traps and results are the same on
// every tier. Baseline: our own one-pass compiler to x86-64, ready in
// milliseconds, every value in the frame. Quick: LLVM without its optimiser,
// locals in the frame. Optimised: LLVM's passes, locals in registers (past
// the first few thousand operators of one compile, the hottest first, a
// lighter set of them and the backend's quick level). By size: optimised
// for modules of a few hundred operators, quick above.
enum class Tier : std::uint8_t { BySize, Quick, Optimised, Baseline };

// When the machine code is made. At load: by compile, on its tier. In the
// background: the module loads as fast as the interpreter takes it and runs
// there until its code is ready; the next call then moves the instance
// (memory, globals, dropped segments) over to the compiled code. Tiered: the
// baseline's code is made at load, so the first call ("init" included) runs
// compiled; the functions it finds hot are made on the engine's tier in the
// background, the hottest first and a few at a time, each batch taking over
// between two calls. Where the baseline does not apply (a processor without
// the instructions it uses) a tiered module starts on the interpreter and
// moves as in the background.
enum class Compilation : std::uint8_t { AtLoad, InBackground, Tiered };

// How the plugin host's engine runs plugins. By default tiered: the
// baseline's code at load, the optimised code taking over once it is ready.
// QV_WASM_ENGINE forces one tier for every plugin, from its first call:
// "interp" the interpreter, "baseline" the baseline's code and nothing
// else, "optimised" the optimised code, waited for at load before "init"
// (a module the optimiser does not take keeps the baseline's code).
struct EngineChoice {
    EngineKind kind = EngineKind::Compiled;
    Tier tier = Tier::Optimised;
    Compilation when = Compilation::Tiered;
    bool await_optimised = false;
};
EngineChoice engine_choice_from_environment();

class Module {
public:
    Module();
    ~Module();
    Module(const Module&);
    Module& operator=(const Module&);
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;
    bool empty() const { return !impl_; }

    // False when the module runs on the interpreter; then `fallback_reason`
    // says what the compiler does not handle, unless it is `compiling`.
    bool compiled() const;
    // Its code is being made in the background.
    bool compiling() const;
    // Compiled, but not (yet) on the optimised tier.
    bool quick_tier() const;
    // The tier of the best code made so far, when there is any.
    std::optional<Tier> tier() const;
    // Known when it was read to run on the interpreter: no code was made
    // and none is being made.
    bool left_to_the_interpreter() const;
    const std::string& fallback_reason() const;
    // Why the code made in the background never came, once that is known
    // (the module keeps the code it has); empty otherwise.
    std::string background_failure() const;

    struct Impl;
    explicit Module(std::shared_ptr<const Impl> impl);
    const Impl* impl() const { return impl_.get(); }

private:
    std::shared_ptr<const Impl> impl_;
};

class Engine {
public:
    // By size: modules up to a few hundred operators are optimised, larger
    // ones compiled on the quick tier. EngineKind::Interpreter runs every
    // module on the interpreter (the reference), through the same classes.
    explicit Engine(Config config = {}, Tier tier = Tier::BySize, EngineKind kind = EngineKind::Compiled,
                    Compilation when = Compilation::AtLoad);
    Engine(Config config, const EngineChoice& choice) : Engine(config, choice.tier, choice.kind, choice.when) {}
    EngineKind kind() const { return kind_; }
    const Config& config() const { return config_; }

    // As wasm::Engine::compile, and the module's code compiled on top.
    Error compile(const std::uint8_t* bytes, std::size_t size, Module* out) const;

private:
    Config config_;
    Tier tier_;
    EngineKind kind_;
    Compilation when_;
    wasm::Engine interp_;
};

class Store {
public:
    Store(const Engine& engine, void* data);
    ~Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void* data() const;
    void set_fuel(std::uint64_t units);
    std::uint64_t fuel() const;
    Error instantiate(const Module& module, const Linker& linker);
    std::optional<Func> get_func(std::string_view name, const FuncType& type) const;
    Error call(Func func, const Val* args = nullptr, Val* results = nullptr);
    std::optional<MemoryView> memory() const;

    // True when the instance runs compiled code.
    bool compiled() const;
    // The best tier of the code it runs (optimised once any of its
    // functions runs optimised), when compiled.
    std::optional<Tier> tier() const;
    // Waits for code being made in the background (tiered: for every
    // function still on the baseline) and moves the instance to it; then as
    // `compiled`.
    bool finish_compiling();
    // Tiered: waits for the functions being made now, when there are any,
    // and moves them in; the calls that follow find the next hottest. For
    // tests of the move itself.
    void await_compile();
    // Better code for its module is being made in the background.
    bool compiling() const;
    // Stops making it at once: the instance keeps the code it has, and
    // the compile in progress is abandoned (its process killed).
    void stop_compiling();
    // Why the instance runs on the interpreter, once that is settled.
    const std::string& fallback_reason() const;
    // Why better code for its module never came, once that is known.
    std::string background_failure() const;

    // For conformance tests, any numeric type: values as raw bits in 64-bit
    // slots (f32 in the low half), `results` with room for every result (at
    // most 64). Compiled instances only.
    std::optional<Func> get_export(std::string_view name, FuncType* type) const;
    Error call_raw(Func func, const std::uint64_t* args, std::uint64_t* results);
    // The names of the exported functions, in the module's order.
    std::vector<std::string> function_exports() const;
    // An exported global's type and bits.
    std::optional<std::pair<ValType, std::uint64_t>> global(std::string_view name) const;

    struct Impl;

private:
    static std::optional<Func> find_export(Impl& impl, std::string_view name, FuncType* type);
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine_plugins::wasm::jit
