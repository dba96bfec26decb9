/*
 * Wraps an SDL window for the renderer. `create` makes a resizable, high-DPI window and hands back
 * SDL's error text through the out parameter when that fails, and the destructor destroys the
 * window. The queries turn SDL's window-manager info and sizes into the render interface's handle
 * and size types. Every query reads SDL afresh on each call, so nothing here goes stale after a
 * resize.
 */
#include "engine_platform/window.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

namespace engine_platform {

std::shared_ptr<Window> Window::create(const std::string& title, std::uint32_t width, std::uint32_t height,
                                       std::string& error) {
    SDL_Window* w = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                     static_cast<int>(width), static_cast<int>(height),
                                     SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!w) {
        error = SDL_GetError();
        return nullptr;
    }
    return std::shared_ptr<Window>(new Window(w));
}

Window::~Window() { SDL_DestroyWindow(window_); }

engine_rhi::NativeWindowHandle Window::native_handle() const {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo needs the version field filled in before the call, so SDL knows which
    // layout of the struct the caller was built against.
    SDL_VERSION(&info.version);
    // When SDL cannot describe the window system, the empty variant comes back, the same answer as
    // for a subsystem that was not compiled in.
    if (!SDL_GetWindowWMInfo(window_, &info)) return std::monostate{};
    switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
        case SDL_SYSWM_X11: return engine_rhi::XlibWindowHandle{info.info.x11.display, info.info.x11.window};
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
        case SDL_SYSWM_WAYLAND: return engine_rhi::WaylandWindowHandle{info.info.wl.display, info.info.wl.surface};
#endif
        default: return std::monostate{};
    }
}

engine_rhi::PhysicalSize Window::inner_size() const {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    // A negative reading clamps to 0 before the unsigned cast, so it can never wrap round to a
    // huge width or height.
    return {static_cast<std::uint32_t>(w < 0 ? 0 : w), static_cast<std::uint32_t>(h < 0 ? 0 : h)};
}

float Window::scale_factor() const {
    int lw = 0, lh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window_, &lw, &lh);
    SDL_GetWindowSizeInPixels(window_, &pw, &ph);
    // The scale is pixel width over logical width: a window 1280 wide that has 2560 pixels gives
    // 2.0. A zero logical width gives 1.0 instead of dividing by zero.
    return lw > 0 ? static_cast<float>(pw) / static_cast<float>(lw) : 1.0f;
}

}  // namespace engine_platform
