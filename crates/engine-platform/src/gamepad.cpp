/*
 * Reads game controllers through SDL and feeds them into the engine's input state. Gamepads owns
 * the open pads and a queue of GamepadEvents: create opens the pads already present, and
 * handle_event and pump turn controller-range SDL events into queued events, tracking hotplug and
 * synthesising trigger presses. Each frame, poll_gamepad drains that queue into key presses, then
 * reads the first pad's sticks and triggers for movement, look motion and the device family.
 */
#include "engine_platform/gamepad.hpp"

#include <algorithm>
#include <cmath>

#include <SDL2/SDL.h>

#include "engine_core/log.hpp"

namespace engine_platform {

using engine_core::input::Key;

namespace {

// Triggers have no button of their own in SDL: a press is synthesised when
// the analog value crosses these thresholds (with hysteresis).
constexpr float TRIGGER_PRESS = 0.75f;
// A trigger at 26000 (0.79) presses. It stays held down to 0.65, so 22000 (0.67) changes nothing,
// and 21000 (0.64) releases it, so a trigger resting near one threshold does not chatter.
constexpr float TRIGGER_RELEASE = 0.65f;

// Maps SDL's positional button names to compass names: A, the bottom face button, is South. Any
// button not listed becomes Other.
PadButton from_sdl(Uint8 b) {
    switch (b) {
        case SDL_CONTROLLER_BUTTON_A: return PadButton::South;
        case SDL_CONTROLLER_BUTTON_B: return PadButton::East;
        case SDL_CONTROLLER_BUTTON_X: return PadButton::West;
        case SDL_CONTROLLER_BUTTON_Y: return PadButton::North;
        case SDL_CONTROLLER_BUTTON_START: return PadButton::Start;
        case SDL_CONTROLLER_BUTTON_BACK: return PadButton::Select;
        case SDL_CONTROLLER_BUTTON_GUIDE: return PadButton::Mode;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return PadButton::LeftShoulder;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return PadButton::RightShoulder;
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return PadButton::LeftStick;
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return PadButton::RightStick;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return PadButton::DPadUp;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return PadButton::DPadDown;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return PadButton::DPadLeft;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return PadButton::DPadRight;
        default: return PadButton::Other;
    }
}

// The whole span of event types from controller axis motion up to, but not including, finger
// events. pump reads the same span, so both agree on what belongs to the pads.
bool is_controller_event(Uint32 type) {
    return type >= SDL_CONTROLLERAXISMOTION && type < SDL_FINGERDOWN;
}

}  // namespace

// Returns SDL's error text when the controller subsystem won't start. Joysticks without an SDL
// controller mapping are skipped.
std::variant<std::unique_ptr<Gamepads>, std::string> Gamepads::create() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return std::string(SDL_GetError());
    std::unique_ptr<Gamepads> g(new Gamepads());
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
        if (SDL_IsGameController(i)) g->open(i, false);
    // SDL also queues "added" events for the pads present at start; they are
    // known already, so drop them.
    SDL_FlushEvent(SDL_CONTROLLERDEVICEADDED);
    return g;
}

Gamepads::~Gamepads() {
    for (Pad& p : pads_) SDL_GameControllerClose(p.controller);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Pads are keyed by instance id, so an added event for a pad already open is ignored. A controller
// SDL fails to open is dropped without a message. Only hotplugged pads get a Connected event.
void Gamepads::open(int device_index, bool announce) {
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(device_index);
    if (find(id)) return;
    SDL_GameController* c = SDL_GameControllerOpen(device_index);
    if (!c) return;
    const char* name = SDL_GameControllerName(c);
    Pad pad{c, SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)), name ? name : "", false, false};
    if (announce) {
        GamepadEvent e;
        e.kind = GamepadEvent::Kind::Connected;
        e.pad = pad.id;
        e.name = pad.name;
        events_.push_back(std::move(e));
    }
    pads_.push_back(std::move(pad));
}

// Turns trigger axis motion into a press or release, using the pad's down flag for hysteresis.
// Stick axes, unknown pads and motion that crosses no threshold yield Other. Negative values clamp
// to 0, and 32767, SDL's axis maximum, maps to 1.
GamepadEvent Gamepads::trigger_event(const SDL_ControllerAxisEvent& a) {
    GamepadEvent other{GamepadEvent::Kind::Other, a.which, PadButton::Other, {}};
    const bool left = a.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    if (!left && a.axis != SDL_CONTROLLER_AXIS_TRIGGERRIGHT) return other;
    auto it = std::find_if(pads_.begin(), pads_.end(), [&](const Pad& p) { return p.id == a.which; });
    if (it == pads_.end()) return other;
    bool& down = left ? it->left_trigger_down : it->right_trigger_down;
    const float v = std::clamp(a.value / 32767.0f, 0.0f, 1.0f);
    const PadButton b = left ? PadButton::LeftTrigger : PadButton::RightTrigger;
    if (!down && v >= TRIGGER_PRESS) {
        down = true;
        return {GamepadEvent::Kind::ButtonPressed, it->id, b, {}};
    }
    if (down && v < TRIGGER_RELEASE) {
        down = false;
        return {GamepadEvent::Kind::ButtonReleased, it->id, b, {}};
    }
    return other;
}

const Gamepads::Pad* Gamepads::find(SDL_JoystickID id) const {
    for (const Pad& p : pads_)
        if (p.id == id) return &p;
    return nullptr;
}

// Returns false for events outside the controller span, leaving them to the caller. An added
// device queues Connected only when it opens; every other handled event queues one GamepadEvent.
bool Gamepads::handle_event(const SDL_Event& e) {
    if (!is_controller_event(e.type)) return false;
    switch (e.type) {
        case SDL_CONTROLLERDEVICEADDED: open(e.cdevice.which, true); break;
        case SDL_CONTROLLERDEVICEREMOVED: {
            auto it = std::find_if(pads_.begin(), pads_.end(), [&](const Pad& p) { return p.id == e.cdevice.which; });
            if (it != pads_.end()) {
                SDL_GameControllerClose(it->controller);
                pads_.erase(it);
            }
            // A removal is queued as Other with the removed id, even when the pad was not known.
            events_.push_back({GamepadEvent::Kind::Other, e.cdevice.which, PadButton::Other, {}});
            break;
        }
        case SDL_CONTROLLERBUTTONDOWN:
        case SDL_CONTROLLERBUTTONUP:
            events_.push_back({e.type == SDL_CONTROLLERBUTTONDOWN ? GamepadEvent::Kind::ButtonPressed
                                                                  : GamepadEvent::Kind::ButtonReleased,
                               e.cbutton.which, from_sdl(e.cbutton.button), {}});
            break;
        case SDL_CONTROLLERAXISMOTION:
            events_.push_back(trigger_event(e.caxis));
            break;
        default: events_.push_back({GamepadEvent::Kind::Other, -1, PadButton::Other, {}}); break;
    }
    return true;
}

// Takes controller-range events out of SDL's queue one at a time and leaves every other type
// queued for the window.
void Gamepads::pump() {
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_CONTROLLERAXISMOTION, SDL_FINGERDOWN - 1) > 0) handle_event(e);
}

// Returns 0 for an axis the pad lacks. Sticks give -1..1 and triggers 0..1. Y is negated so that
// up is positive, and a raw -32768 clamps to exactly -1 on x or 1 on y.
float Gamepads::axis(const Pad& pad, SDL_GameControllerAxis a) {
    if (!SDL_GameControllerHasAxis(pad.controller, a)) return 0.0f;
    const float raw = static_cast<float>(SDL_GameControllerGetAxis(pad.controller, a));
    switch (a) {
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT:
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: return std::clamp(raw / 32767.0f, 0.0f, 1.0f);
        case SDL_CONTROLLER_AXIS_LEFTY:
        case SDL_CONTROLLER_AXIS_RIGHTY: return std::clamp(-raw / 32767.0f, -1.0f, 1.0f);  // SDL has y down
        default: return std::clamp(raw / 32767.0f, -1.0f, 1.0f);
    }
}

// Each button stands for a fixed set of engine keys: South presses both Space and Enter, while
// East and Start both give Escape. North, Select, Mode and Other map to no key.
std::span<const Key> pad_button_keys(PadButton b) {
    static constexpr Key south[] = {Key::Space, Key::Enter};
    static constexpr Key escape[] = {Key::Escape};
    static constexpr Key e[] = {Key::E};
    static constexpr Key l1[] = {Key::L1};
    static constexpr Key r1[] = {Key::R1};
    static constexpr Key l2[] = {Key::L2};
    static constexpr Key r2[] = {Key::R2};
    static constexpr Key shift[] = {Key::Shift};
    static constexpr Key c[] = {Key::C};
    static constexpr Key w[] = {Key::W};
    static constexpr Key s[] = {Key::S};
    static constexpr Key a[] = {Key::A};
    static constexpr Key d[] = {Key::D};
    switch (b) {
        case PadButton::South: return south;
        case PadButton::East:
        case PadButton::Start: return escape;
        case PadButton::West: return e;
        case PadButton::LeftShoulder: return l1;
        case PadButton::RightShoulder: return r1;
        case PadButton::LeftTrigger: return l2;
        case PadButton::RightTrigger: return r2;
        case PadButton::LeftStick: return shift;
        case PadButton::RightStick: return c;
        case PadButton::DPadUp: return w;
        case PadButton::DPadDown: return s;
        case PadButton::DPadLeft: return a;
        case PadButton::DPadRight: return d;
        default: return {};
    }
}

// Values under 0.15 in magnitude become 0. The rest are rescaled so that the zone's edge is 0 and
// full tilt is 1: -0.575 gives -(0.425/0.85) = -0.5.
float dead_zone(float v) {
    const float a = std::fabs(v);
    if (a < 0.15f) return 0.0f;
    const float s = v < 0.0f ? -1.0f : 1.0f;
    return s * std::min((a - 0.15f) / 0.85f, 1.0f);
}

// Lowercases ASCII letters, then returns 2 when the name contains any of the listed words and 1
// otherwise; an empty name gives 1.
std::uint8_t pad_family(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* word : {"dualsense", "dualshock", "sony", "playstation", "wireless controller"})
        if (lower.find(word) != std::string::npos) return 2;
    return 1;
}

void poll_gamepad(Gamepads* gamepads, engine_core::input::Input& input, float dt) {
    if (!gamepads) return;
    std::optional<std::uint8_t> family;
    gamepads->pump();
    auto& queue = gamepads->events();
    while (!queue.empty()) {
        GamepadEvent e = std::move(queue.front());
        queue.pop_front();
        switch (e.kind) {
            case GamepadEvent::Kind::ButtonPressed:
            case GamepadEvent::Kind::ButtonReleased: {
                const auto* pad = gamepads->find(e.pad);
                // The family follows the pad whose button changed, which may not be the first pad
                // read below. An unknown id counts as an empty name.
                family = pad_family(pad ? std::string_view(pad->name) : std::string_view());
                const bool down = e.kind == GamepadEvent::Kind::ButtonPressed;
                for (Key k : pad_button_keys(e.button)) input.set_key(k, down);
                break;
            }
            case GamepadEvent::Kind::Connected:
                engine_core::log::get("engine_platform")->info("gamepad conectado: {}", e.name);
                break;
            case GamepadEvent::Kind::Other: break;
        }
    }

    const auto& pads = gamepads->pads();
    // With no pad left, movement is zeroed, but triggers, mouse delta and input_device keep their
    // values.
    if (pads.empty()) {
        input.move_axis = {0.0f, 0.0f};
        return;
    }
    const Gamepads::Pad& pad = pads.front();
    const float lx = dead_zone(Gamepads::axis(pad, SDL_CONTROLLER_AXIS_LEFTX));
    const float ly = dead_zone(Gamepads::axis(pad, SDL_CONTROLLER_AXIS_LEFTY));
    input.move_axis = {lx, ly};

    const float lt = Gamepads::axis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    const float rt = Gamepads::axis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    input.triggers = {lt, rt};
    // A trigger past 0.05 counts as using the pad, unless a button already set the family this
    // frame.
    if ((lt > 0.05f || rt > 0.05f) && !family) family = pad_family(pad.name);

    const float rx = dead_zone(Gamepads::axis(pad, SDL_CONTROLLER_AXIS_RIGHTX));
    const float ry = dead_zone(Gamepads::axis(pad, SDL_CONTROLLER_AXIS_RIGHTY));
    if (rx != 0.0f || ry != 0.0f) {
        auto sign = [](float v) { return v < 0.0f ? -1.0f : (v > 0.0f ? 1.0f : 0.0f); };
        // The squared curve gives fine aim near the center: rx 0.5 with dt 0.016 adds
        // 0.5*0.5*1100*0.016 = 4.4. The y sign undoes axis()'s flip, so pushing the stick up moves
        // the delta up in SDL's downward mouse y.
        input.mouse_delta.x += sign(rx) * rx * rx * 1100.0f * dt;
        input.mouse_delta.y += -sign(ry) * ry * ry * 1100.0f * dt;
    }

    // input_device changes only when the pad was used this frame: by a button or trigger, or else
    // by any stick outside its dead zone.
    if (family)
        input.input_device = *family;
    else if (lx != 0.0f || ly != 0.0f || rx != 0.0f || ry != 0.0f)
        input.input_device = pad_family(pad.name);
}

}  // namespace engine_platform
