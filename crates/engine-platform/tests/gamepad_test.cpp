/*
 * Tests the gamepad layer: the stick dead zone, the family chosen from a pad's name, and
 * poll_gamepad feeding buttons, sticks and triggers into the engine's Input. VirtualPads starts
 * SDL's events, creates the Gamepads facility, and attaches virtual controllers whose axes and
 * buttons the tests set directly. It pumps SDL before each poll. TearDown closes and detaches the
 * pads, releases the facility and then shuts SDL down.
 */
#include <cmath>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_platform/gamepad.hpp"

using engine_core::input::Input;
using engine_core::input::Key;
using namespace engine_platform;

TEST(Gamepad, DeadZone) {
    struct Case {
        float in, want;
    };
    // Magnitudes up to 0.15 read as 0. Above that, 0.15..1 is rescaled to 0..1 and anything larger
    // clamps: 0.575 gives (0.575-0.15)/0.85 = 0.5, and 1.3 gives 1.0.
    const Case cases[] = {{0.0f, 0.0f}, {0.1f, 0.0f},   {0.15f, 0.0f},   {-0.1499f, 0.0f}, {0.575f, 0.5f},
                          {-0.575f, -0.5f}, {1.0f, 1.0f}, {1.3f, 1.0f},   {-1.0f, -1.0f}};
    for (const Case& c : cases) EXPECT_NEAR(dead_zone(c.in), c.want, 1e-6f) << c.in;
}

TEST(Gamepad, Family) {
    struct Case {
        const char* name;
        std::uint8_t want;
    };
    // Names in the first group give family 2, and every other name, including the empty one, gives
    // 1. The lowercase "sony" row shows the match ignores case.
    const Case cases[] = {{"Sony Interactive Entertainment DualSense", 2}, {"PS4 Controller DUALSHOCK", 2},
                          {"Generic Wireless Controller Pro", 2},          {"PLAYSTATION(R)3 Controller", 2},
                          {"sony", 2},                                      {"Xbox Series X Controller", 1},
                          {"Wireless Control", 1},                          {"", 1}};
    for (const Case& c : cases) EXPECT_EQ(pad_family(c.name), c.want) << c.name;
}

TEST(Gamepad, NoFacilityLeavesInputAlone) {
    Input in;
    in.move_axis = {0.3f, 0.3f};
    // A null facility leaves Input untouched.
    poll_gamepad(nullptr, in, 1.0f / 60.0f);
    EXPECT_EQ(in.move_axis, glm::vec2(0.3f, 0.3f));
}

namespace {

// Virtual game-controller pads attached through SDL, so the facility runs
// for real without hardware.
class VirtualPads : public ::testing::Test {
protected:
    void SetUp() override {
        // The hint lets joystick events through even though the test has no focused window.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        auto made = Gamepads::create();
        // create returns either the facility or error text, and that text is printed if creation
        // fails.
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Gamepads>>(made)) << std::get<std::string>(made);
        pads = std::move(std::get<std::unique_ptr<Gamepads>>(made));
    }
    void TearDown() override {
        for (SDL_Joystick* j : sticks) SDL_JoystickClose(j);
        // Detaching runs from the last index down, so removing one virtual joystick does not shift
        // the indices still to be visited.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        // The facility is released while SDL is still running.
        pads.reset();
        SDL_Quit();
    }

    // The pad is described with every standard axis and button, so SDL treats it as a game
    // controller. The opened handle is kept in sticks so TearDown can close it.
    SDL_Joystick* attach(const char* name) {
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.name = name;
        int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        SDL_Joystick* j = SDL_JoystickOpen(index);
        EXPECT_NE(j, nullptr) << SDL_GetError();
        sticks.push_back(j);
        return j;
    }

    // A virtual pad's trigger spans the whole axis range, resting at -32768;
    // SDL's mapping turns that into 0..32767.
    static void trigger(SDL_Joystick* j, SDL_GameControllerAxis a, float v) {
        // v = 0 gives -32768, the resting position, and v = 1 gives 32767.
        SDL_JoystickSetVirtualAxis(j, a, static_cast<Sint16>(std::lround(v * 65535.0f - 32768.0f)));
    }

    void poll(float dt = 1.0f / 60.0f) {
        SDL_PumpEvents();  // the event loop's part
        poll_gamepad(pads.get(), in, dt);
    }

    static void axis(SDL_Joystick* j, SDL_GameControllerAxis a, float v) {
        // Stick values are scaled symmetrically to ±32767.
        SDL_JoystickSetVirtualAxis(j, a, static_cast<Sint16>(std::lround(v * 32767.0f)));
    }

    std::unique_ptr<Gamepads> pads;
    std::vector<SDL_Joystick*> sticks;
    Input in;
};

}  // namespace

TEST_F(VirtualPads, ConnectionIsLoggedWithTheGivenName) {
    // The logger is set to info without color, so the captured line is plain text. The default
    // settings are restored at the end.
    engine_core::log::configure(engine_core::log::Filter::parse("info"), engine_core::log::ColorStyle::Never);
    engine_core::log::Capture cap;
    attach("Test Pad One");
    poll();
    EXPECT_TRUE(cap.contains("INFO engine_platform: gamepad conectado: Test Pad One"));
    ASSERT_EQ(pads->pads().size(), 1u);
    EXPECT_EQ(pads->pads()[0].name, "Test Pad One");
    engine_core::log::configure(engine_core::log::Filter::parse(engine_core::log::DEFAULT_FILTER),
                                engine_core::log::ColorStyle::Auto);
}

TEST_F(VirtualPads, ButtonsMapToGameKeysAndSetTheFamily) {
    SDL_Joystick* j = attach("Generic Wireless Controller Pro");
    // The first poll registers the pad before any button is pressed.
    poll();
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, 1);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
    poll();
    // Button A yields both Space and Enter, the d-pad left yields A, and the pad's name selects
    // family 2.
    EXPECT_TRUE(in.keys_pressed.contains(Key::Space));
    EXPECT_TRUE(in.keys_pressed.contains(Key::Enter));
    EXPECT_TRUE(in.keys_down.contains(Key::A));
    EXPECT_EQ(in.input_device, 2);
    in.end_frame();
    // input_device is reset by hand so the next poll has to set it again.
    in.input_device = 0;
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, 0);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_Y, 1);  // unmapped, still counts as use
    poll();
    EXPECT_TRUE(in.keys_released.contains(Key::Space));
    EXPECT_FALSE(in.keys_down.contains(Key::Enter));
    EXPECT_EQ(in.input_device, 2);
}

TEST_F(VirtualPads, SticksTriggersAndLook) {
    SDL_Joystick* j = attach("Plain Pad");
    poll();
    // A value of 0.575 leaves 0.5 once the dead zone is applied.
    axis(j, SDL_CONTROLLER_AXIS_LEFTX, 0.575f);
    axis(j, SDL_CONTROLLER_AXIS_LEFTY, -1.0f);  // SDL's y grows downwards: this is up
    axis(j, SDL_CONTROLLER_AXIS_RIGHTX, 1.0f);
    trigger(j, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0.04f);
    poll(1.0f / 60.0f);
    EXPECT_NEAR(in.move_axis.x, 0.5f, 1e-3f);
    EXPECT_NEAR(in.move_axis.y, 1.0f, 1e-6f) << "up is positive after the conversion";
    // A full right stick looks at 1100 per second, so one frame at 1/60 gives 1100/60.
    EXPECT_NEAR(in.mouse_delta.x, 1100.0f / 60.0f, 0.01f);
    EXPECT_NEAR(in.triggers.x, 0.04f, 1e-3f);
    EXPECT_EQ(in.input_device, 1);  // the stick counts as use

    in.end_frame();
    in.input_device = 0;
    axis(j, SDL_CONTROLLER_AXIS_LEFTX, 0.0f);
    axis(j, SDL_CONTROLLER_AXIS_LEFTY, 0.0f);
    axis(j, SDL_CONTROLLER_AXIS_RIGHTX, 0.0f);
    poll();
    // A trigger at 0.04 does not count as use while 0.06 does, so the threshold lies between them.
    EXPECT_EQ(in.input_device, 0) << "a trigger resting at 0.04 does not switch";
    trigger(j, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0.06f);
    poll();
    EXPECT_EQ(in.input_device, 1);
    // a half-deflected right stick looks a quarter as fast; up looks up (negative y)
    in.end_frame();
    axis(j, SDL_CONTROLLER_AXIS_RIGHTY, -0.575f);
    poll(1.0f / 60.0f);
    // 0.575 leaves 0.5 after the dead zone, and the expected look is a quarter of full speed:
    // 1100/60/4 per frame, negative for up.
    EXPECT_NEAR(in.mouse_delta.y, -1100.0f / 60.0f / 4.0f, 0.05f);
}

TEST_F(VirtualPads, TriggerPressedAsAButton) {
    SDL_Joystick* j = attach("Plain Pad");
    poll();
    // A full trigger presses R2, 0.7 keeps it held, and 0 releases it.
    trigger(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1.0f);
    poll();
    EXPECT_TRUE(in.keys_pressed.contains(Key::R2));
    trigger(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0.7f);  // inside the hysteresis band
    poll();
    EXPECT_TRUE(in.keys_down.contains(Key::R2));
    trigger(j, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0.0f);
    poll();
    EXPECT_FALSE(in.keys_down.contains(Key::R2));
}

TEST_F(VirtualPads, FirstPadDrivesSticksWhileBothPadsButtonsCount) {
    SDL_Joystick* first = attach("First");
    SDL_Joystick* second = attach("Sony Second");
    poll();
    axis(first, SDL_CONTROLLER_AXIS_LEFTX, 0.2f);
    axis(second, SDL_CONTROLLER_AXIS_LEFTX, 1.0f);
    trigger(first, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0.3f);
    SDL_JoystickSetVirtualButton(second, SDL_CONTROLLER_BUTTON_B, 1);
    poll();
    // Only the first pad's stick counts: 0.2 gives (0.2-0.15)/0.85 ≈ 0.059, and the second pad's
    // full deflection is ignored.
    EXPECT_NEAR(in.move_axis.x, (0.2f - 0.15f) / 0.85f, 1e-3f);
    EXPECT_NEAR(in.triggers.x, 0.3f, 1e-3f);
    // Button B on the second pad yields Escape, and the name "Sony Second" sets family 2.
    EXPECT_TRUE(in.keys_down.contains(Key::Escape));
    EXPECT_EQ(in.input_device, 2) << "the button's pad decides the family";

    // disconnecting every pad zeroes the movement and keeps the triggers
    for (SDL_Joystick* s : sticks) SDL_JoystickClose(s);
    sticks.clear();
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i)
        if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    // Once every pad is detached, this poll empties the list and zeroes movement, but the last
    // trigger value stays.
    poll();
    EXPECT_TRUE(pads->pads().empty());
    EXPECT_EQ(in.move_axis, glm::vec2(0.0f, 0.0f));
    EXPECT_NEAR(in.triggers.x, 0.3f, 1e-3f);
}
