#include "engine_platform/app.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine_core/frame.hpp"
#include "engine_core/log.hpp"
#include "engine_platform/close_signals.hpp"
#include "engine_platform/cursor_grab.hpp"
#include "engine_platform/fatal.hpp"
#include "engine_platform/input_map.hpp"
#include "engine_platform/sdl_events.hpp"

namespace engine_platform {

using engine_core::input::Key;
using engine_core::input::MouseButton;
using Kind = WindowEvent::Kind;

std::uint32_t advance_fixed_steps(float& accumulator, float dt, float fixed_dt, std::uint32_t max_steps) {
    accumulator += std::min(dt, 0.25f);
    std::uint32_t steps = 0;
    while (accumulator >= fixed_dt && steps < max_steps) {
        accumulator -= fixed_dt;
        ++steps;
    }
    return steps;
}

bool overlay_keeps(WindowEvent::Kind kind, bool consumed) {
    return consumed && kind != Kind::Resized && kind != Kind::CloseRequested && kind != Kind::RedrawRequested;
}

engine_editor::Stats overlay_stats(std::vector<std::string> coplanar, const engine_core::draw::RenderList& list,
                                   const engine_render::RenderStats& render, float dt, float update_seconds) {
    engine_editor::Stats s;
    s.coplanar = std::move(coplanar);
    s.sprites = list.sprites.size();
    s.meshes = list.meshes.size();
    s.triangles = render.triangles;
    s.fps = engine_editor::fps_from_dt(dt);
    s.frame_ms = dt * 1000.0f;
    s.update_ms = update_seconds * 1000.0f;
    s.plan_ms = render.plan_ms;
    s.encode_ms = render.encode_ms;
    s.gpu_shadow_ms = render.gpu_shadow_ms;
    s.gpu_main_ms = render.gpu_main_ms;
    s.draw_calls = render.draw_calls;
    s.instances = render.instances;
    s.shadow_passes = render.shadow_passes;
    return s;
}

bool accepts_raw_motion(double dx, double dy, std::uint32_t grab_settle) {
    return std::fabs(dx) <= 400.0 && std::fabs(dy) <= 400.0 && grab_settle == 0;
}

App::App(Config cfg, std::unique_ptr<Game> g, std::unique_ptr<Gamepads> pads)
    : game(std::move(g)), gamepads(std::move(pads)), config(std::move(cfg)), locale(config.locale),
      fixed_dt(1.0f / config.rate) {}

App::~App() {
    // The game goes first: its destruction writes the plugin save files.
    game.reset();
    if (frame_abandoned && runtime && runtime->gpu.device.poll() == engine_rhi::PollStatus::Pending) {
        // The saves are written; what is left is a frame nobody will see.
        // Tearing the GPU down would wait for it (seconds on a starved
        // software rasteriser), and the kernel frees the device's memory and
        // the window with the process anyway.
        engine_core::log::get("engine_platform")->debug("salgo sin esperar a la GPU");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    runtime.reset();
}

void App::resumed(EventLoop& loop) {
    (void)loop;
    if (runtime) return;
    std::string error;
    auto window = Window::create(config.title, config.width, config.height, error);
    if (!window) fatal("no se pudo crear la ventana: " + error);
    Runtime rt = Runtime::build(window, config.font);
    if (!initialized) {
        game->init();
        close_signals_reach_the_event_loop();
        initialized = true;
    }
    draws_in_present = rt.gpu.adapter.get_info().device_type == engine_rhi::DeviceType::Cpu;
    window->request_redraw();
    runtime.emplace(std::move(rt));
}

void App::resize_renderer() {
    // A side of 0 (a minimised window) leaves the surface at its old size, as
    // it cannot be configured at 0; the depth and eye targets must keep
    // matching the surface texture they are drawn with.
    Runtime& rt = *runtime;
    rt.renderer->resize(rt.gpu, rt.surface.config.width, rt.surface.config.height);
}

void App::device_event(const DeviceEvent& event) {
    if (event.kind != DeviceEvent::Kind::MouseMotion) return;
    if (!accepts_raw_motion(event.dx, event.dy, grab_settle)) return;
    input.mouse_delta.x += static_cast<float>(event.dx);
    input.mouse_delta.y += static_cast<float>(event.dy);
}

void App::window_event(EventLoop& loop, const WindowEvent& event) {
    if (!runtime) return;
    Runtime& rt = *runtime;

    if (event.kind == Kind::KeyboardInput && event.pressed && event.scancode == SDL_SCANCODE_F1)
        rt.editor->visible = !rt.editor->visible;

    // While the overlay shows, its GUI sees every event first.
    if (rt.editor->visible && event.raw &&
        overlay_keeps(event.kind, rt.editor->input_state.on_event(*event.raw)))
        return;

    switch (event.kind) {
        case Kind::Resized:
            if (event.width > 0 && event.height > 0) {
                rt.surface.config.width = event.width;
                rt.surface.config.height = event.height;
                rt.surface.reconfigure(rt.gpu.device);
            }
            resize_renderer();
            break;
        case Kind::CloseRequested: loop.exit(); break;
        case Kind::Focused:
            if (!event.focused) {
                apply_cursor_grab(*rt.window, false);
                grab_applied = false;
                grab_settle = 2;
            } else if (want_grab) {
                grab_applied = false;
                grab_settle = 2;
            }
            break;
        case Kind::KeyboardInput: {
            if (event.scancode == SDL_SCANCODE_UNKNOWN) break;
            const std::uint8_t key = input_map::map_key(event.scancode);
            if (key == input_map::NO_KEY) break;
            input.set_key(static_cast<Key>(key), event.pressed);
            input.input_device = 0;
            break;
        }
        case Kind::CursorMoved: input.mouse_pos = {event.x, event.y}; break;
        case Kind::MouseWheel: input.scroll += event.pixel_delta ? event.dy / 40.0f : event.dy; break;
        case Kind::MouseInput: {
            std::optional<MouseButton> b;
            if (event.button == SDL_BUTTON_LEFT) b = MouseButton::Left;
            if (event.button == SDL_BUTTON_RIGHT) b = MouseButton::Right;
            if (event.button == SDL_BUTTON_MIDDLE) b = MouseButton::Middle;
            if (!b) break;
            input.set_mouse(*b, event.pressed);
            input.input_device = 0;
            break;
        }
        case Kind::RedrawRequested: redraw(loop); break;
        case Kind::Other: break;
    }
}

bool App::await_frame() {
    // A software rasteriser draws the frame inside the present, which would
    // keep a close waiting for the whole frame: the frame is awaited here
    // instead, where a close can cut it short. A hardware GPU's present
    // returns at once and its frames stay pipelined.
    if (!draws_in_present) return true;
    Runtime& rt = *runtime;
    while (rt.gpu.device.poll() == engine_rhi::PollStatus::Pending) {
        if (close_pending()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

void App::redraw(EventLoop& loop) {
    Runtime& rt = *runtime;
    const float dt = clock.tick();
    rt.assets->poll_hot_reload();
    advance_fixed_steps(accumulator, dt, fixed_dt, max_steps);
    poll_gamepad(gamepads.get(), input, dt);
    render_list.begin_frame();
    render_list.time = clock.elapsed();

    engine_core::FrameCtx ctx{input,
                              render_list,
                              *rt.assets,
                              want_grab,
                              quit,
                              locale,
                              config.locales,
                              pending_locale,
                              rt.renderer->font,
                              {static_cast<float>(rt.surface.config.width), static_cast<float>(rt.surface.config.height)},
                              dt,
                              clock.elapsed(),
                              accumulator / fixed_dt};
    const auto update_start = std::chrono::steady_clock::now();
    game->update(ctx);
    last_update_seconds =
        std::chrono::duration<float>(std::chrono::steady_clock::now() - update_start).count();

    // The game has seen this frame's presses, motion and wheel: they end
    // here, also when the surface cannot be acquired and nothing is drawn,
    // or the next frame would see them again (a toggle key pressed while the
    // window is resized would flip twice, a look motion would count double).
    input.end_frame();

    if (pending_locale) {
        if (config.locales.has(*pending_locale)) locale = std::move(*pending_locale);
        pending_locale.reset();
    }
    if (quit) {
        loop.exit();
        return;
    }
    if (want_grab != grab_applied) {
        apply_cursor_grab(*rt.window, want_grab);
        grab_applied = want_grab;
        grab_settle = 2;
    }

    auto acquired = rt.surface.surface.get_current_texture();
    if (!acquired) {
        const engine_rhi::SurfaceError err = acquired.error();
        if (err == engine_rhi::SurfaceError::Outdated || err == engine_rhi::SurfaceError::Lost) {
            const auto size = rt.window->inner_size();
            if (size.width > 0 && size.height > 0) {
                rt.surface.config.width = size.width;
                rt.surface.config.height = size.height;
                rt.surface.reconfigure(rt.gpu.device);
            }
            resize_renderer();
        } else {
            engine_core::log::get("engine_platform")->warn("superficie: {}", engine_rhi::to_string(err));
        }
        rt.window->request_redraw();
        return;
    }
    engine_rhi::SurfaceTexture frame = std::move(acquired.value());
    engine_rhi::TextureView view = frame.texture.create_view();
    engine_rhi::CommandEncoder encoder = rt.gpu.device.create_command_encoder();
    rt.renderer->draw(rt.gpu, rt.surface, *rt.assets, render_list, view, encoder);
    // The coplanar check runs only while the overlay shows.
    std::vector<std::string> coplanar;
    if (rt.editor->visible) {
        const auto pairs = rt.renderer->coplanar_pairs(*rt.assets, render_list, 32);
        coplanar.reserve(pairs.size());
        for (const auto& pair : pairs) coplanar.push_back(pair.describe(render_list));
    }
    rt.editor->draw(rt.gpu, *rt.window, view, encoder,
                    overlay_stats(std::move(coplanar), render_list, rt.renderer->stats, dt, last_update_seconds));
    rt.gpu.queue.submit(encoder.finish());
    if (!await_frame()) {
        // The close is taken by the event loop next; the frame is dropped.
        frame_abandoned = true;
        return;
    }
    frame.present();
    if (grab_settle > 0) --grab_settle;
    rt.window->request_redraw();
}

}  // namespace engine_platform
