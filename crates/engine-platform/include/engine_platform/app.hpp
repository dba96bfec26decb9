#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_core/draw.hpp"
#include "engine_core/input.hpp"
#include "engine_core/time.hpp"
#include "engine_platform/config.hpp"
#include "engine_platform/events.hpp"
#include "engine_platform/game.hpp"
#include "engine_platform/gamepad.hpp"
#include "engine_platform/runtime.hpp"

namespace engine_platform {

// The event loop's side of the handler: exit and redraw requests.
class EventLoop {
public:
    void exit() { exiting_ = true; }
    bool exiting() const { return exiting_; }

private:
    bool exiting_ = false;
};

// The application object: owns the game and all per-frame state.
class App {
public:
    App(Config config, std::unique_ptr<Game> game, std::unique_ptr<Gamepads> gamepads);
    ~App();

    void resumed(EventLoop& loop);
    void window_event(EventLoop& loop, const WindowEvent& event);
    void device_event(const DeviceEvent& event);

    std::optional<Runtime> runtime;
    std::unique_ptr<Game> game;
    std::unique_ptr<Gamepads> gamepads;
    Config config;
    engine_core::draw::RenderList render_list;
    std::string locale;
    std::optional<std::string> pending_locale;
    engine_core::time::Clock clock;
    engine_core::input::Input input;
    float fixed_dt;
    float accumulator = 0.0f;
    std::uint32_t max_steps = 8;
    std::uint32_t grab_settle = 0;
    bool initialized = false;
    bool want_grab = false;
    bool grab_applied = false;
    bool quit = false;

    // Seconds the last game update took.
    float last_update_seconds = 0.0f;
    // A close came while the GPU was still drawing a frame: the frame was
    // dropped and the process ends without waiting for the GPU.
    bool frame_abandoned = false;
    // The adapter is a software rasteriser, which draws a frame inside its
    // present.
    bool draws_in_present = false;

private:
    void redraw(EventLoop& loop);
    // Waits for the frame just submitted while taking no event; false, the
    // frame left unfinished, as soon as a close is pending.
    bool await_frame();
    // Keeps the renderer's window-sized targets at the surface's size.
    void resize_renderer();
};

// Drains the fixed-step accumulator: adds min(dt, 0.25) and takes at most
// max_steps steps of fixed_dt. Returns the number of steps taken.
std::uint32_t advance_fixed_steps(float& accumulator, float dt, float fixed_dt, std::uint32_t max_steps);

// Whether an event the overlay's GUI consumed stops there: resizes, close
// and redraw requests always reach the game.
bool overlay_keeps(WindowEvent::Kind kind, bool consumed);

// The overlay's figures of one frame: the coplanar lines, the render list's
// counts, the frame and update times and the renderer's statistics.
engine_editor::Stats overlay_stats(std::vector<std::string> coplanar, const engine_core::draw::RenderList& list,
                                   const engine_render::RenderStats& render, float dt, float update_seconds);

// Whether raw motion of this size counts while grab_settle is as given.
bool accepts_raw_motion(double dx, double dy, std::uint32_t grab_settle);

}  // namespace engine_platform
