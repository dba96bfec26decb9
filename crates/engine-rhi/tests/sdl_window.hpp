#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine_rhi/window.hpp"

struct SDL_Window;

namespace rhi_test {

// The GPU layer's window interface over an SDL2 window (X11 or Wayland).
class SdlWindow : public engine_rhi::Window {
public:
    static std::shared_ptr<SdlWindow> create(const char* title, int width, int height);
    ~SdlWindow() override;

    engine_rhi::NativeWindowHandle native_handle() const override;
    engine_rhi::PhysicalSize inner_size() const override;
    void set_size(int width, int height);
    SDL_Window* sdl() const { return window_; }

private:
    explicit SdlWindow(SDL_Window* w) : window_(w) {}
    SDL_Window* window_;
};

// The colour (0xRRGGBB) the X server shows at (x, y) of a window.
std::optional<std::uint32_t> x11_pixel(const std::string& display, unsigned long window, int x, int y);

}  // namespace rhi_test
