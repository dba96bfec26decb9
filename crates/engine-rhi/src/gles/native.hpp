#pragma once

// Window-system calls of the GL back end, looked up at run time.

namespace engine_rhi::gles {

// The visual id of an X11 window (0 when it cannot be read).
unsigned long x11_visual_of(void* display, unsigned long window);

// libwayland-egl's window wrapper for EGL; null when the library is missing.
void* wayland_egl_window_create(void* surface, int width, int height);
void wayland_egl_window_resize(void* window, int width, int height);
void wayland_egl_window_destroy(void* window);

}  // namespace engine_rhi::gles
