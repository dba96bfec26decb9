#pragma once

// The WebAssembly runtime as the plugin host sees it: compile bytes to a
// module, instantiate it in a store against host functions, call an export
// under a fuel budget, and let host functions see the caller's memory.
// Nothing of the engine underneath leaks through this header, so another
// engine can replace it. It stays valid C++17 because the engine's own
// headers need that language level where the implementation includes them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_plugins/fuel_costs.hpp"

namespace engine_plugins::wasm {

enum class ValType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef, Other };

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;

    bool operator==(const FuncType& o) const { return params == o.params && results == o.results; }
    bool operator!=(const FuncType& o) const { return !(*this == o); }
};

// "(i32, f32) -> (f32)"
std::string to_string(const FuncType& type);
const char* to_string(ValType type);

// Only i32 and f32 values cross the host interface.
union Val {
    std::int32_t i32;
    float f32;
};

// A failure description; empty on success.
using Error = std::optional<std::string>;

// A view of a guest's linear memory, valid only during one host call.
struct MemoryView {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// What a host function knows about its call: the calling store's user data
// and the caller's exported memory, looked up afresh on every call. It can
// also charge the running call extra fuel for work of its own, and end the
// call when the plugin passes a limit; host functions never trap otherwise.
class Caller {
public:
    // `fuel` is the running call's counter, or null when the store is not metered.
    Caller(void* data, std::optional<MemoryView> memory, std::uint64_t* fuel = nullptr)
        : data_(data), memory_(memory), fuel_(fuel) {}
    void* data() const { return data_; }
    // None when the instance exports no unshared linear memory named "memory".
    const std::optional<MemoryView>& memory() const { return memory_; }

    // Takes `units` from the call's fuel. False, with the fuel left at 0, when
    // there is not enough: the call then ends as out of fuel once the host
    // function returns, and the host function should do nothing more.
    bool consume_fuel(std::uint64_t units) const {
        if (!fuel_ || units == 0) return !out_of_fuel_;
        if (*fuel_ < units) {
            *fuel_ = 0;
            out_of_fuel_ = true;
            return false;
        }
        *fuel_ -= units;
        return !out_of_fuel_;
    }
    // Ends the call, once the host function returns, as a "resource limit"
    // failure with this detail. The first reason given is kept.
    void fail_resource_limit(std::string detail) const {
        if (!failure_) failure_ = std::move(detail);
    }
    bool out_of_fuel() const { return out_of_fuel_; }
    const std::optional<std::string>& failure() const { return failure_; }
    // Neither out of fuel nor past a limit: the host function may go on.
    bool ok() const { return !out_of_fuel_ && !failure_; }

private:
    void* data_;
    std::optional<MemoryView> memory_;
    std::uint64_t* fuel_;
    // The call's outcome so far, which even read-only helpers may settle.
    mutable bool out_of_fuel_ = false;
    mutable std::optional<std::string> failure_;
};

// Arguments and results are laid out in the order of the function type.
using HostFn = void (*)(Caller& caller, const Val* args, Val* results);

inline constexpr std::size_t MAX_HOST_PARAMS = 16;

struct HostFuncDef {
    std::string module;
    std::string name;
    FuncType type;
    HostFn fn = nullptr;
};

// The host functions every instance is linked against, defined once.
class Linker {
public:
    // False when the name is already defined in that module, or the type is
    // not made of i32 and f32 with at most one result.
    bool define(std::string module, std::string name, FuncType type, HostFn fn);
    const HostFuncDef* find(std::string_view module, std::string_view name) const;
    const std::vector<HostFuncDef>& definitions() const { return defs_; }

private:
    std::vector<HostFuncDef> defs_;
};

// A compiled and validated module, not yet bound to a store.
class Module {
public:
    Module();
    ~Module();
    Module(const Module&);
    Module& operator=(const Module&);
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;
    bool empty() const { return !impl_; }

    struct Impl;
    explicit Module(std::shared_ptr<const Impl> impl);
    const Impl* impl() const { return impl_.get(); }

private:
    std::shared_ptr<const Impl> impl_;
};

struct Config {
    // Bound every call by the store's fuel, charged from the table in
    // fuel_costs.hpp.
    bool consume_fuel = false;
};

class Engine {
public:
    explicit Engine(Config config = {});
    const Config& config() const { return config_; }

    // Accepts the binary format (told apart by its "\0asm" magic) and the
    // text format. On failure `out` is left empty and the error is one line.
    Error compile(const std::uint8_t* bytes, std::size_t size, Module* out) const;

private:
    Config config_;
};

// An exported function of one store's instance.
struct Func {
    std::uint32_t index = 0;
};

// One sandbox: an instance with its memory, its fuel and the user data that
// host functions receive. The user data is borrowed and must outlive it.
class Store {
public:
    Store(const Engine& engine, void* data);
    ~Store();
    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    void* data() const;

    // Sets, not adds to, the fuel that the following runs share.
    void set_fuel(std::uint64_t units);
    std::uint64_t fuel() const;

    // Links every import against the linker, instantiates, and runs the
    // module's start function under the current fuel. Once per store. A
    // module that declares more than the limits of fuel_costs.hpp allow
    // (memory, table sizes, table count) is refused, naming the limit.
    Error instantiate(const Module& module, const Linker& linker);

    // The export `name` when it is a function of exactly this type.
    std::optional<Func> get_func(std::string_view name, const FuncType& type) const;

    // Runs the function under the current fuel; running out of it fails
    // like a trap, and so does a host function that reports a resource limit
    // ("resource limit in ...: detail"). `args` and `results` follow the
    // function's type.
    Error call(Func func, const Val* args = nullptr, Val* results = nullptr);

    // For tests that hold engines against each other: any exported
    // function with its type, called with every argument and result as its
    // bits in a 64-bit word (i32 and f32 in the low half), i64 and f64
    // values included.
    std::optional<Func> get_export(std::string_view name, FuncType* type) const;
    Error call_raw(Func func, const std::uint64_t* args, std::uint64_t* results);

    // The instance's exported unshared memory, for inspection between calls.
    std::optional<MemoryView> memory() const;

    struct Impl;
    const Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine_plugins::wasm
