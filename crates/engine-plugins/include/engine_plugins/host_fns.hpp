#pragma once

#include <array>
#include <cstddef>

#include "engine_core/input.hpp"
#include "engine_plugins/plugin_state.hpp"
#include "engine_plugins/wasm.hpp"

namespace engine_plugins {

inline constexpr std::size_t HOST_FN_COUNT = 59;

// Engine key for each host key number: the key order, with 13 and 14 swapped
// so that host key 13 is Shift and 14 is Escape.
inline constexpr std::array<engine_core::input::Key, HOST_KEY_COUNT> HOST_KEY_TABLE = [] {
    std::array<engine_core::input::Key, HOST_KEY_COUNT> t{};
    for (std::uint32_t i = 0; i < HOST_KEY_COUNT; ++i) t[i] = static_cast<engine_core::input::Key>(i);
    std::swap(t[13], t[14]);
    return t;
}();

// Defines the 59 host functions under module "env", in their fixed order.
// Host functions expect the calling store's data to be its PluginState.
// Fails only when a name is already defined.
wasm::Error register_host_fns(wasm::Linker& linker);

}  // namespace engine_plugins
