/*
 * Turns SDL events into the App's window and device events and drives the main loop.
 * run_event_loop drains SDL's queue through dispatch_sdl_event, then turns a received close signal
 * into a close request, and finally raises a redraw when the window has one pending. close_pending
 * looks ahead without taking events.
 */
#include "engine_platform/sdl_events.hpp"

#include <SDL2/SDL.h>

#include "engine_platform/app.hpp"
#include "engine_platform/close_signals.hpp"

namespace engine_platform {

using Kind = WindowEvent::Kind;

void dispatch_sdl_event(App& app, EventLoop& loop, const SDL_Event& e) {
    // Controller-range events go to the gamepads and never reach the app as window events.
    if (app.gamepads && app.gamepads->handle_event(e)) return;
    WindowEvent w;
    w.raw = &e;
    // Cursor positions are multiplied by the window's scale factor; before the runtime exists, the
    // factor is 1.
    const float scale = app.runtime ? app.runtime->window->scale_factor() : 1.0f;
    switch (e.type) {
        case SDL_QUIT: w.kind = Kind::CloseRequested; break;
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                {
                    // Without a runtime, a resize is dropped. The size is read from the window,
                    // not from the event.
                    if (!app.runtime) return;
                    const auto size = app.runtime->window->inner_size();
                    w.kind = Kind::Resized;
                    w.width = size.width;
                    w.height = size.height;
                    break;
                }
                case SDL_WINDOWEVENT_CLOSE: w.kind = Kind::CloseRequested; break;
                case SDL_WINDOWEVENT_FOCUS_GAINED:
                    w.kind = Kind::Focused;
                    w.focused = true;
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    w.kind = Kind::Focused;
                    w.focused = false;
                    break;
                default: break;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            w.kind = Kind::KeyboardInput;
            w.scancode = e.key.keysym.scancode;
            w.pressed = e.type == SDL_KEYDOWN;
            w.repeat = e.key.repeat != 0;
            break;
        case SDL_MOUSEMOTION:
            // Relative motion is the raw device motion; the position is the cursor.
            app.device_event({DeviceEvent::Kind::MouseMotion, static_cast<double>(e.motion.xrel),
                              static_cast<double>(e.motion.yrel)});
            w.kind = Kind::CursorMoved;
            w.x = static_cast<float>(e.motion.x) * scale;
            w.y = static_cast<float>(e.motion.y) * scale;
            break;
        case SDL_MOUSEWHEEL:
            // SDL reports wheel motion in lines (fractional on smooth devices).
            w.kind = Kind::MouseWheel;
            w.pixel_delta = false;
            // Negated when flipped, so the same finger motion gives the same sign under either
            // scroll setting.
            w.dy = e.wheel.preciseY * (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            w.kind = Kind::MouseInput;
            w.button = e.button.button;
            w.pressed = e.type == SDL_MOUSEBUTTONDOWN;
            break;
        // Other event types still reach the app, with w.kind left at its default and the raw event
        // attached.
        default: break;
    }
    app.window_event(loop, w);
}

// Checks, without consuming anything, for a close: the signal flag, a queued SDL_QUIT, or a window
// close among the first 64 queued window events.
bool close_pending() {
    if (close_signal_received()) return true;
    SDL_PumpEvents();
    SDL_Event peeked[64];
    if (SDL_PeepEvents(peeked, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0) return true;
    const int n = SDL_PeepEvents(peeked, 64, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
    for (int i = 0; i < n; ++i)
        if (peeked[i].window.event == SDL_WINDOWEVENT_CLOSE) return true;
    return false;
}

void run_event_loop(App& app, EventLoop& loop) {
    SDL_Event e;
    while (!loop.exiting()) {
        while (!loop.exiting() && SDL_PollEvent(&e)) dispatch_sdl_event(app, loop, e);
        // Checked after the queue is drained, on every pass while the flag stays set.
        if (close_signal_received()) {
            WindowEvent close;
            close.kind = Kind::CloseRequested;
            app.window_event(loop, close);
        }
        if (loop.exiting()) break;
        if (app.runtime && app.runtime->window->take_redraw_request()) {
            WindowEvent redraw;
            redraw.kind = Kind::RedrawRequested;
            app.window_event(loop, redraw);
        }
    }
}

}  // namespace engine_platform
