#include <gtest/gtest.h>

#include "editor_fixture.hpp"

using editor_test::EditorTest;

namespace {

class OverlayInput : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        make_editor(engine_rhi::TextureFormat::Rgba8UnormSrgb);
        target = make_target(640, 480, engine_rhi::TextureFormat::Rgba8UnormSrgb);
    }
    void TearDown() override {
        target = {};
        EditorTest::TearDown();
    }
    engine_rhi::Texture target;
};

// Pointer events need a window with the pointer's focus, which SDL's
// offscreen driver never gives; the end-to-end runs cover them.
TEST_F(OverlayInput, KeysAreNotConsumedWithoutATextField) {
    draw(target, {});
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.windowID = SDL_GetWindowID(window);
    key.key.keysym.scancode = SDL_SCANCODE_W;
    key.key.keysym.sym = SDLK_w;
    key.key.state = SDL_PRESSED;
    EXPECT_FALSE(editor->input_state.on_event(key));
}

}  // namespace
