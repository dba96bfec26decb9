#pragma once

#include <cstdint>

#include <glm/vec2.hpp>

#include "engine_core/enum_set.hpp"

namespace engine_core::input {

// Logical game keys. The codes are part of the plugin interface (where 13 and
// 14 are swapped) and of the keyboard and gamepad maps.
enum class Key : std::uint8_t {
    W = 0,
    A = 1,
    S = 2,
    D = 3,
    E = 4,
    Q = 5,
    F = 6,
    Up = 7,
    Down = 8,
    Left = 9,
    Right = 10,
    Space = 11,
    Enter = 12,
    Escape = 13,
    Shift = 14,
    L1 = 15,
    R1 = 16,
    L2 = 17,
    R2 = 18,
    C = 19,
};
inline constexpr std::uint8_t KEY_COUNT = 20;

enum class MouseButton : std::uint8_t {
    Left = 0,
    Right = 1,
    Middle = 2,
};
inline constexpr std::uint8_t MOUSE_BUTTON_COUNT = 3;

using KeySet = EnumSet<Key, KEY_COUNT>;
using MouseButtonSet = EnumSet<MouseButton, MOUSE_BUTTON_COUNT>;

// The input of the current frame, as plain data.
struct Input {
    KeySet keys_down;
    KeySet keys_pressed;
    KeySet keys_released;
    MouseButtonSet mouse_down;
    MouseButtonSet mouse_pressed;
    glm::vec2 mouse_pos{0.0f, 0.0f};
    glm::vec2 mouse_delta{0.0f, 0.0f};
    glm::vec2 move_axis{0.0f, 0.0f};
    glm::vec2 triggers{0.0f, 0.0f};
    float scroll = 0.0f;
    // 0 keyboard and mouse, 1 gamepad, 2 PlayStation-style gamepad.
    std::uint8_t input_device = 0;

    void set_key(Key key, bool pressed);
    void set_mouse(MouseButton button, bool pressed);
    void end_frame();
    // Movement vector: x to the right, y forward, at most unit length.
    glm::vec2 axis() const;
};

}  // namespace engine_core::input
