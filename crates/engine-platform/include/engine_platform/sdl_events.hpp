#pragma once

#include <SDL2/SDL_events.h>

namespace engine_platform {

class App;
class EventLoop;

// Hands one SDL event to the application as window, device or gamepad event.
void dispatch_sdl_event(App& app, EventLoop& loop, const SDL_Event& e);

// Whether a close request waits in SDL's queue (the window's close, SDL's
// quit) or a close signal has come, taking no event out of the queue.
bool close_pending();

// The continuous loop: drains the pending events, then runs a frame when a
// redraw was requested; never waits for events.
void run_event_loop(App& app, EventLoop& loop);

}  // namespace engine_platform
