#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <SDL2/SDL_video.h>

#include "engine_rhi/window.hpp"

namespace engine_platform {

// The one window of the system, over SDL. The GPU layer reaches it through
// its native handles; the surface keeps a shared reference to it.
class Window final : public engine_rhi::Window {
public:
    // A resizable window with an inner size of width x height logical pixels.
    // On failure returns none and leaves SDL's error text in `error`.
    static std::shared_ptr<Window> create(const std::string& title, std::uint32_t width, std::uint32_t height,
                                          std::string& error);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    engine_rhi::NativeWindowHandle native_handle() const override;
    engine_rhi::PhysicalSize inner_size() const override;

    SDL_Window* sdl() const { return window_; }
    std::uint32_t id() const { return SDL_GetWindowID(window_); }
    // Physical pixels per logical unit of SDL's window coordinates.
    float scale_factor() const;
    // Asks for a redraw; the event loop runs the frame on its next turn.
    void request_redraw() { redraw_requested_ = true; }
    bool take_redraw_request() {
        bool r = redraw_requested_;
        redraw_requested_ = false;
        return r;
    }

private:
    explicit Window(SDL_Window* w) : window_(w) {}
    SDL_Window* window_;
    bool redraw_requested_ = false;
};

}  // namespace engine_platform
