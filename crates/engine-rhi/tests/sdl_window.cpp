// Kept apart from the tests: SDL_syswm.h brings in the X11 headers, whose
// macros (None, Bool, ...) clash with ordinary names.
#include "sdl_window.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rhi_test {

// The window is shown and resizable, its position left to the window manager; on failure this
// returns nullptr and SDL_GetError holds the reason. The constructor is private, so each SdlWindow
// comes from here and wraps a window that exists.
std::shared_ptr<SdlWindow> SdlWindow::create(const char* title, int width, int height) {
    SDL_Window* w = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                     SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!w) return nullptr;
    return std::shared_ptr<SdlWindow>(new SdlWindow(w));
}

SdlWindow::~SdlWindow() { SDL_DestroyWindow(window_); }

engine_rhi::NativeWindowHandle SdlWindow::native_handle() const {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo requires the caller's SDL version in info.version, so it must be filled
    // in first.
    SDL_VERSION(&info.version);
    // std::monostate means no usable handle; the same is returned for any subsystem other than X11
    // or Wayland.
    if (!SDL_GetWindowWMInfo(window_, &info)) return std::monostate{};
    switch (info.subsystem) {
        case SDL_SYSWM_X11: return engine_rhi::XlibWindowHandle{info.info.x11.display, info.info.x11.window};
        case SDL_SYSWM_WAYLAND: return engine_rhi::WaylandWindowHandle{info.info.wl.display, info.info.wl.surface};
        default: return std::monostate{};
    }
}

engine_rhi::PhysicalSize SdlWindow::inner_size() const {
    int w = 0, h = 0;
    // Size in pixels rather than screen coordinates, the unit the swapchain uses.
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

void SdlWindow::set_size(int width, int height) {
    SDL_SetWindowSize(window_, width, height);
    // Pumps events so SDL processes the resize before inner_size is next read.
    SDL_PumpEvents();
}

// Opens a fresh connection to the display on each call and closes it before returning, so no
// connection is kept between reads.
std::optional<std::uint32_t> x11_pixel(const std::string& display, unsigned long window, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    // XSync waits until the server has handled every pending request, so the read sees the latest
    // drawing.
    XSync(d, False);
    std::optional<std::uint32_t> out;
    if (XImage* img = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        // Keeps the low 24 bits, the 0xRRGGBB form the header promises.
        out = static_cast<std::uint32_t>(XGetPixel(img, 0, 0) & 0xFFFFFF);
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace rhi_test
