#pragma once

#include <cstdint>

#include <SDL2/SDL_scancode.h>

namespace engine_platform::input_map {

inline constexpr std::uint8_t NO_KEY = 255;

// The game key of a physical key position (SDL scancodes name keys by their
// place on a US layout, whatever the active layout), or NO_KEY.
std::uint8_t map_key(SDL_Scancode code);

}  // namespace engine_platform::input_map
