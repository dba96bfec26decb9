#pragma once

#include <type_traits>

// Bit operators for the layer's flag enums (usages, stages, write masks).
#define ENGINE_RHI_FLAGS(E)                                                                  \
    constexpr E operator|(E a, E b) {                                                        \
        using U = std::underlying_type_t<E>;                                                 \
        return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));                        \
    }                                                                                        \
    constexpr E operator&(E a, E b) {                                                        \
        using U = std::underlying_type_t<E>;                                                 \
        return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));                        \
    }                                                                                        \
    constexpr E operator~(E a) {                                                             \
        using U = std::underlying_type_t<E>;                                                 \
        return static_cast<E>(~static_cast<U>(a));                                           \
    }                                                                                        \
    constexpr E& operator|=(E& a, E b) { return a = a | b; }                                 \
    constexpr E& operator&=(E& a, E b) { return a = a & b; }                                 \
    /* true when every bit of `bits` is set in `value` */                                    \
    constexpr bool contains(E value, E bits) { return (value & bits) == bits; }              \
    constexpr bool any(E value) { return static_cast<std::underlying_type_t<E>>(value) != 0; }
