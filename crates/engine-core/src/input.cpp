/*
 * Keeps held keys and buttons and derives per-frame edges from them. A press or release enters an
 * edge set only when the held set actually changes, so repeated events add nothing. `end_frame`
 * clears the edges and the per-frame deltas once the game has read them.
 */
#include "engine_core/input.hpp"

#include <cmath>

namespace engine_core::input {

void Input::set_key(Key key, bool pressed) {
    if (pressed) {
        if (keys_down.insert(key)) keys_pressed.insert(key);
    } else {
        if (keys_down.erase(key)) keys_released.insert(key);
    }
}

void Input::set_mouse(MouseButton button, bool pressed) {
    if (pressed) {
        if (mouse_down.insert(button)) mouse_pressed.insert(button);
    } else {
        // Buttons have no released set; a release only drops the held state.
        mouse_down.erase(button);
    }
}

void Input::end_frame() {
    keys_pressed.clear();
    keys_released.clear();
    mouse_pressed.clear();
    mouse_delta = {0.0f, 0.0f};
    scroll = 0.0f;
}

glm::vec2 Input::axis() const {
    auto held = [this](Key a, Key b) { return keys_down.contains(a) || keys_down.contains(b); };
    float x = (held(Key::A, Key::Left) ? -1.0f : 0.0f) + (held(Key::D, Key::Right) ? 1.0f : 0.0f);
    float y = (held(Key::W, Key::Up) ? 1.0f : 0.0f) + (held(Key::S, Key::Down) ? -1.0f : 0.0f);
    x += move_axis.x;
    y += move_axis.y;
    // Example: W and D held with a still stick give (1, 1), length squared 2, scaled to about
    // (0.707, 0.707). A stick alone at (0.5, 0) stays as it is.
    float len2 = x * x + y * y;
    if (len2 > 1.0f) {
        float len = std::sqrt(len2);
        x /= len;
        y /= len;
    }
    return {x, y};
}

}  // namespace engine_core::input
