/*
 * Checks map_key, which turns SDL scancodes into engine key codes. The cases cover each mapped
 * scancode, both Shift keys mapping to Shift, both Control keys and C mapping to C, and several
 * unmapped codes that give NO_KEY. The second test shows what the shared C means for Input.
 */
#include <SDL2/SDL_keyboard.h>
#include <gtest/gtest.h>

#include "engine_core/input.hpp"
#include "engine_platform/input_map.hpp"

using engine_core::input::Key;
using engine_platform::input_map::map_key;
using engine_platform::input_map::NO_KEY;

TEST(MapKey, EveryMappedPositionAndSomeUnmapped) {
    struct Case {
        SDL_Scancode code;
        std::uint8_t want;
    };
    // k turns a Key into the byte that map_key returns.
    auto k = [](Key key) { return static_cast<std::uint8_t>(key); };
    const Case cases[] = {
        {SDL_SCANCODE_W, k(Key::W)},          {SDL_SCANCODE_A, k(Key::A)},
        {SDL_SCANCODE_S, k(Key::S)},          {SDL_SCANCODE_D, k(Key::D)},
        {SDL_SCANCODE_E, k(Key::E)},          {SDL_SCANCODE_Q, k(Key::Q)},
        {SDL_SCANCODE_F, k(Key::F)},          {SDL_SCANCODE_UP, k(Key::Up)},
        {SDL_SCANCODE_DOWN, k(Key::Down)},    {SDL_SCANCODE_LEFT, k(Key::Left)},
        {SDL_SCANCODE_RIGHT, k(Key::Right)},  {SDL_SCANCODE_SPACE, k(Key::Space)},
        {SDL_SCANCODE_RETURN, k(Key::Enter)}, {SDL_SCANCODE_ESCAPE, k(Key::Escape)},
        {SDL_SCANCODE_LSHIFT, k(Key::Shift)}, {SDL_SCANCODE_RSHIFT, k(Key::Shift)},
        {SDL_SCANCODE_C, k(Key::C)},          {SDL_SCANCODE_LCTRL, k(Key::C)},
        {SDL_SCANCODE_RCTRL, k(Key::C)},      {SDL_SCANCODE_KP_ENTER, NO_KEY},
        {SDL_SCANCODE_F1, NO_KEY},            {SDL_SCANCODE_Z, NO_KEY},
        {SDL_SCANCODE_LALT, NO_KEY},          {SDL_SCANCODE_UNKNOWN, NO_KEY},
        {SDL_SCANCODE_RETURN2, NO_KEY},
    };
    for (const Case& c : cases) EXPECT_EQ(map_key(c.code), c.want) << SDL_GetScancodeName(c.code);
}

TEST(MapKey, BothControlKeysActAsOneC) {
    engine_core::input::Input in;
    in.set_key(static_cast<Key>(map_key(SDL_SCANCODE_LCTRL)), true);
    in.set_key(static_cast<Key>(map_key(SDL_SCANCODE_C)), true);
    in.set_key(static_cast<Key>(map_key(SDL_SCANCODE_LCTRL)), false);
    // Left Control and C are the same key, so releasing Control clears C even though the physical
    // C is still held.
    EXPECT_FALSE(in.keys_down.contains(Key::C));  // released although C is still held
}
