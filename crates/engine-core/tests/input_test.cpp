/*
 * Tests Input. set_key and set_mouse keep held sets beside per-frame pressed and released sets.
 * end_frame clears only the per-frame part. axis combines held direction keys with move_axis into
 * one movement vector.
 */
#include <gtest/gtest.h>

#include "engine_core/input.hpp"

using engine_core::input::Input;
using engine_core::input::Key;
using engine_core::input::MouseButton;

TEST(Input, NewInputIsEmpty) {
    Input in;
    EXPECT_TRUE(in.keys_down.empty());
    EXPECT_TRUE(in.mouse_down.empty());
    EXPECT_EQ(in.input_device, 0);
    EXPECT_EQ(in.scroll, 0.0f);
    EXPECT_EQ(in.axis(), glm::vec2(0.0f, 0.0f));
}

// Press and release before end_frame: the key is no longer held, yet both edges stay visible for
// that frame.
TEST(Input, PressAndReleaseWithinOneFrame) {
    Input in;
    in.set_key(Key::Space, true);
    in.set_key(Key::Space, false);
    EXPECT_FALSE(in.keys_down.contains(Key::Space));
    EXPECT_TRUE(in.keys_pressed.contains(Key::Space));
    EXPECT_TRUE(in.keys_released.contains(Key::Space));
}

TEST(Input, RepeatedPressAndStrayReleaseChangeNothing) {
    Input in;
    in.set_key(Key::W, true);
    // end_frame drops the press edge, so the next set_key(true) tests repeat handling on its own.
    in.end_frame();
    in.set_key(Key::W, true);  // auto-repeat of a held key
    EXPECT_TRUE(in.keys_down.contains(Key::W));
    EXPECT_FALSE(in.keys_pressed.contains(Key::W));

    in.set_key(Key::E, false);  // never pressed
    // Releasing a key that is not held records no released edge.
    EXPECT_TRUE(in.keys_released.empty());
}

// Two presses in one frame leave one pressed entry. After end_frame, pressing a held button adds
// no edge, and a release empties mouse_down.
TEST(Input, MouseButtonsHaveNoReleasedSet) {
    Input in;
    in.set_mouse(MouseButton::Right, true);
    in.set_mouse(MouseButton::Right, true);
    EXPECT_TRUE(in.mouse_pressed.contains(MouseButton::Right));
    EXPECT_EQ(in.mouse_pressed.size(), 1u);
    in.end_frame();
    in.set_mouse(MouseButton::Right, true);
    EXPECT_FALSE(in.mouse_pressed.contains(MouseButton::Right));
    in.set_mouse(MouseButton::Right, false);
    EXPECT_TRUE(in.mouse_down.empty());
}

// Held sets and absolute values (position, move_axis, triggers, device) survive end_frame; edges,
// mouse_delta and scroll return to zero.
TEST(Input, EndFrameClearsOnlyPerFrameState) {
    Input in;
    in.set_key(Key::D, true);
    in.set_mouse(MouseButton::Left, true);
    in.mouse_pos = {10.0f, 20.0f};
    in.mouse_delta = {3.0f, 4.0f};
    in.move_axis = {0.5f, 0.0f};
    in.triggers = {0.2f, 0.3f};
    in.scroll = 2.0f;
    in.input_device = 2;
    in.end_frame();
    EXPECT_TRUE(in.keys_down.contains(Key::D));
    EXPECT_TRUE(in.mouse_down.contains(MouseButton::Left));
    EXPECT_TRUE(in.keys_pressed.empty());
    EXPECT_TRUE(in.mouse_pressed.empty());
    EXPECT_EQ(in.mouse_pos, glm::vec2(10.0f, 20.0f));
    EXPECT_EQ(in.mouse_delta, glm::vec2(0.0f, 0.0f));
    EXPECT_EQ(in.move_axis, glm::vec2(0.5f, 0.0f));
    EXPECT_EQ(in.triggers, glm::vec2(0.2f, 0.3f));
    EXPECT_EQ(in.scroll, 0.0f);
    EXPECT_EQ(in.input_device, 2);
}

// Direction keys are summed and normalised: W+D gives (1, 1)/√2 ≈ 0.7071 each, and W+S cancel. Up
// is +y and Left is −x. D with move_axis (0.5, 0) gives (1, 0), not 1.5. With no key held, (0.3,
// 0.4) passes through unchanged.
TEST(Input, AxisCases) {
    struct Case {
        std::vector<Key> held;
        glm::vec2 move;
        glm::vec2 want;
    };
    const Case cases[] = {
        {{Key::W, Key::D}, {0, 0}, {0.70710677f, 0.70710677f}},
        {{Key::W, Key::S}, {0, 0}, {0.0f, 0.0f}},
        {{Key::Up, Key::Left}, {0, 0}, {-0.70710677f, 0.70710677f}},
        {{Key::A, Key::Left}, {0, 0}, {-1.0f, 0.0f}},  // two keys of one direction count once
        {{Key::D}, {0.5f, 0.0f}, {1.0f, 0.0f}},
        {{}, {0.3f, 0.4f}, {0.3f, 0.4f}},
        {{Key::Down}, {0.0f, 0.0f}, {0.0f, -1.0f}},
    };
    for (const Case& c : cases) {
        // A fresh Input per case, so held keys never carry over.
        Input in;
        for (Key k : c.held) in.set_key(k, true);
        in.move_axis = c.move;
        glm::vec2 got = in.axis();
        // Compared within a few ULPs, because 1/√2 is rounded.
        EXPECT_FLOAT_EQ(got.x, c.want.x);
        EXPECT_FLOAT_EQ(got.y, c.want.y);
    }
}
