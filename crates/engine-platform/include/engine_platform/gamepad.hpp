#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_gamecontroller.h>

#include "engine_core/input.hpp"

namespace engine_platform {

// Buttons by their place on the standard pad layout.
enum class PadButton : std::uint8_t {
    South,
    East,
    West,
    North,
    Start,
    Select,
    Mode,
    LeftShoulder,
    RightShoulder,
    LeftTrigger,
    RightTrigger,
    LeftStick,
    RightStick,
    DPadUp,
    DPadDown,
    DPadLeft,
    DPadRight,
    Other,
};

struct GamepadEvent {
    enum class Kind { ButtonPressed, ButtonReleased, Connected, Other };
    Kind kind = Kind::Other;
    SDL_JoystickID pad = -1;
    PadButton button = PadButton::Other;
    std::string name;  // for Connected
};

// The gamepad facility over SDL's game controllers: the connected pads in
// connection order and the queue of their events, which `poll_gamepad`
// empties once per frame.
class Gamepads {
public:
    struct Pad {
        SDL_GameController* controller = nullptr;
        SDL_JoystickID id = -1;
        std::string name;
        bool left_trigger_down = false;
        bool right_trigger_down = false;
    };

    // Starts SDL's game-controller support and opens the pads connected now.
    // On failure returns SDL's error text.
    static std::variant<std::unique_ptr<Gamepads>, std::string> create();
    ~Gamepads();
    Gamepads(const Gamepads&) = delete;
    Gamepads& operator=(const Gamepads&) = delete;

    const std::vector<Pad>& pads() const { return pads_; }
    const Pad* find(SDL_JoystickID id) const;

    // Takes a controller event from the application's event loop. Returns
    // false for events that are not the facility's.
    bool handle_event(const SDL_Event& e);
    // Moves controller events still waiting in SDL's queue into ours (the
    // caller pumps SDL's events; the event loop does so every turn).
    void pump();
    std::deque<GamepadEvent>& events() { return events_; }

    // Stick axes in -1..1 with right and up positive; triggers in 0..1; an
    // axis the pad lacks reads 0.
    static float axis(const Pad& pad, SDL_GameControllerAxis axis);

private:
    Gamepads() = default;
    void open(int device_index, bool announce);
    // A trigger crossing its press or release threshold becomes a button
    // event; any other axis motion an "other" event.
    GamepadEvent trigger_event(const SDL_ControllerAxisEvent& a);
    std::vector<Pad> pads_;
    std::deque<GamepadEvent> events_;
};

// The game keys of a pad button (up to two).
std::span<const engine_core::input::Key> pad_button_keys(PadButton b);

// Dead zone of 0.15 with the rest rescaled to reach +-1 at full deflection.
float dead_zone(float v);

// 2 for PlayStation-style pads (by name), else 1.
std::uint8_t pad_family(std::string_view name);

// Feeds the pads' buttons, sticks and triggers into the input once per frame.
void poll_gamepad(Gamepads* gamepads, engine_core::input::Input& input, float dt);

}  // namespace engine_platform
