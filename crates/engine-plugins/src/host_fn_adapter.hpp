#pragma once

// Turns a C++ host function `R f(wasm::Caller&, A...)` into the runtime's
// uniform callback and derives its WebAssembly type from the C++ signature,
// so a registered type can never disagree with the code behind it.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine_plugins/wasm.hpp"

namespace engine_plugins::detail {

template <typename T>
constexpr wasm::ValType val_type() {
    static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, float>, "only i32 and f32 cross");
    return std::is_same_v<T, float> ? wasm::ValType::F32 : wasm::ValType::I32;
}

template <typename T>
T from_val(const wasm::Val& v) {
    if constexpr (std::is_same_v<T, float>) {
        return v.f32;
    } else {
        return v.i32;
    }
}

template <typename T>
void to_val(wasm::Val& v, T x) {
    if constexpr (std::is_same_v<T, float>) {
        v.f32 = x;
    } else {
        v.i32 = x;
    }
}

template <auto F>
struct HostAdapter;

template <typename R, typename... A, R (*F)(wasm::Caller&, A...)>
struct HostAdapter<F> {
    static wasm::FuncType type() {
        wasm::FuncType t;
        t.params = {val_type<A>()...};
        if constexpr (!std::is_void_v<R>) t.results = {val_type<R>()};
        return t;
    }

    static void call(wasm::Caller& caller, const wasm::Val* args, wasm::Val* results) {
        invoke(caller, args, results, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    static void invoke(wasm::Caller& caller, [[maybe_unused]] const wasm::Val* args,
                       [[maybe_unused]] wasm::Val* results, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(caller, from_val<A>(args[I])...);
        } else {
            to_val<R>(results[0], F(caller, from_val<A>(args[I])...));
        }
    }
};

}  // namespace engine_plugins::detail
