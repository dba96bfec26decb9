/*
 * Translates SDL keyboard scancodes into the engine's key codes as bytes. Scancodes name physical
 * key positions, so W is the key in that place whatever the keyboard layout.
 */
#include "engine_platform/input_map.hpp"

#include "engine_core/input.hpp"

namespace engine_platform::input_map {

std::uint8_t map_key(SDL_Scancode code) {
    using engine_core::input::Key;
    auto k = [](Key key) { return static_cast<std::uint8_t>(key); };
    switch (code) {
        case SDL_SCANCODE_W: return k(Key::W);
        case SDL_SCANCODE_A: return k(Key::A);
        case SDL_SCANCODE_S: return k(Key::S);
        case SDL_SCANCODE_D: return k(Key::D);
        case SDL_SCANCODE_E: return k(Key::E);
        case SDL_SCANCODE_Q: return k(Key::Q);
        case SDL_SCANCODE_F: return k(Key::F);
        case SDL_SCANCODE_UP: return k(Key::Up);
        case SDL_SCANCODE_DOWN: return k(Key::Down);
        case SDL_SCANCODE_LEFT: return k(Key::Left);
        case SDL_SCANCODE_RIGHT: return k(Key::Right);
        case SDL_SCANCODE_SPACE: return k(Key::Space);
        case SDL_SCANCODE_RETURN: return k(Key::Enter);  // the keypad's Enter is not Enter
        case SDL_SCANCODE_ESCAPE: return k(Key::Escape);
        // Both Shift keys share one engine key, and C and both Control keys all map to C, so any
        // of them counts as the same input.
        case SDL_SCANCODE_LSHIFT:
        case SDL_SCANCODE_RSHIFT: return k(Key::Shift);
        case SDL_SCANCODE_C:
        case SDL_SCANCODE_LCTRL:
        case SDL_SCANCODE_RCTRL: return k(Key::C);
        // Every other scancode, the keypad's Enter included, yields NO_KEY.
        default: return NO_KEY;
    }
}

}  // namespace engine_platform::input_map
