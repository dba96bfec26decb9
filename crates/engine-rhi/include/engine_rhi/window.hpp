#pragma once

#include <cstdint>
#include <variant>

namespace engine_rhi {

struct XlibWindowHandle {
    void* display = nullptr;      // Display*
    unsigned long window = 0;     // Window (XID)
};

struct WaylandWindowHandle {
    void* display = nullptr;      // wl_display*
    void* surface = nullptr;      // wl_surface*
};

using NativeWindowHandle = std::variant<std::monostate, XlibWindowHandle, WaylandWindowHandle>;

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What the GPU layer needs from a window: its native handles and its inner
// size in physical pixels. The application shell implements it over its window
// library; a surface holds a shared reference, so the window outlives it.
class Window {
public:
    virtual ~Window() = default;
    virtual NativeWindowHandle native_handle() const = 0;
    virtual PhysicalSize inner_size() const = 0;
};

}  // namespace engine_rhi
