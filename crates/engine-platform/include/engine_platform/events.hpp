#pragma once

#include <cstdint>

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_scancode.h>

namespace engine_platform {

// The window events the application handles, translated from SDL's.
struct WindowEvent {
    enum class Kind {
        Resized,          // width, height in physical pixels
        CloseRequested,
        Focused,          // focused
        KeyboardInput,    // scancode (UNKNOWN when unidentified), pressed, repeat
        CursorMoved,      // x, y in physical pixels of the inner area
        MouseWheel,       // pixel_delta, dy (lines or pixels)
        MouseInput,       // button (SDL_BUTTON_*), pressed
        RedrawRequested,
        Other,
    };
    Kind kind = Kind::Other;
    std::uint32_t width = 0, height = 0;
    bool focused = false;
    SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN;
    bool pressed = false;
    bool repeat = false;
    float x = 0.0f, y = 0.0f;
    bool pixel_delta = false;
    float dy = 0.0f;
    std::uint8_t button = 0;
    // The SDL event behind it, for the overlay's GUI; null for synthesised events.
    const SDL_Event* raw = nullptr;
};

// Raw input not bound to the window.
struct DeviceEvent {
    enum class Kind { MouseMotion, Other };
    Kind kind = Kind::Other;
    double dx = 0.0, dy = 0.0;
};

}  // namespace engine_platform
