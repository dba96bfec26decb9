// Kept apart: the window-system headers define names (Window, Display, ...)
// that clash with the layer's own.
#include <dlfcn.h>
#include <X11/Xlib.h>

#include "gles/current.hpp"
#include "gles/native.hpp"

namespace engine_rhi::gles {

namespace {

// Records what this thread last made current through make_context_current. EGL binds a context to
// the calling thread, so the record is thread_local: each thread starts with nothing current and
// is compared only against its own calls.
thread_local EGLDisplay current_display = EGL_NO_DISPLAY;
thread_local EGLSurface current_surface = EGL_NO_SURFACE;
thread_local EGLContext current_context = EGL_NO_CONTEXT;

}  // namespace

// Skips eglMakeCurrent when the same display, surface and context are already current on this
// thread. The one surface serves as both draw and read surface. If eglMakeCurrent fails, the
// record keeps the previous triple and false is returned.
bool make_context_current(const Egl& egl, EGLDisplay display, EGLSurface surface, EGLContext context) {
    if (current_context == context && current_surface == surface && current_display == display) return true;
    if (!egl.MakeCurrent(display, surface, surface, context)) return false;
    // A release (EGL_NO_CONTEXT) is recorded with no display, whatever display was passed.
    current_display = context == EGL_NO_CONTEXT ? EGL_NO_DISPLAY : display;
    current_surface = surface;
    current_context = context;
    return true;
}

// Clears the record only when it names this context, so a context made later with the same handle
// value is not taken as already current.
void forget_current(EGLContext context) {
    if (current_context == context) {
        current_display = EGL_NO_DISPLAY;
        current_surface = EGL_NO_SURFACE;
        current_context = EGL_NO_CONTEXT;
    }
}

unsigned long x11_visual_of(void* display, unsigned long window) {
    // libX11 is in the process whenever an X11 window exists; it is looked up
    // rather than linked so that the layer does not pull it in.
    using GetAttributes = Status (*)(Display*, ::Window, XWindowAttributes*);
    using VisualId = VisualID (*)(Visual*);
    auto get = reinterpret_cast<GetAttributes>(dlsym(RTLD_DEFAULT, "XGetWindowAttributes"));
    auto id = reinterpret_cast<VisualId>(dlsym(RTLD_DEFAULT, "XVisualIDFromVisual"));
    // RTLD_DEFAULT searches only objects already loaded, so without libX11 in the process either
    // symbol is null and the result is 0.
    if (!get || !id || !display) return 0;
    XWindowAttributes attrs{};
    if (!get(static_cast<Display*>(display), static_cast<::Window>(window), &attrs) || !attrs.visual) return 0;
    return id(attrs.visual);
}

namespace {

struct WaylandEgl {
    void* (*create)(void* surface, int width, int height) = nullptr;
    void (*destroy)(void* window) = nullptr;
    void (*resize)(void* window, int width, int height, int dx, int dy) = nullptr;
};

const WaylandEgl* wayland_egl() {
    // Resolved once, on first use; C++ runs a static local's initializer only once, even with
    // concurrent callers. The library handle is never closed, so the pointers stay valid for the
    // rest of the process.
    static const WaylandEgl loaded = [] {
        WaylandEgl w;
        void* lib = dlopen("libwayland-egl.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return w;
        w.create = reinterpret_cast<decltype(w.create)>(dlsym(lib, "wl_egl_window_create"));
        w.destroy = reinterpret_cast<decltype(w.destroy)>(dlsym(lib, "wl_egl_window_destroy"));
        w.resize = reinterpret_cast<decltype(w.resize)>(dlsym(lib, "wl_egl_window_resize"));
        return w;
    }();
    return loaded.create && loaded.destroy && loaded.resize ? &loaded : nullptr;
}

}  // namespace

void* wayland_egl_window_create(void* surface, int width, int height) {
    const WaylandEgl* w = wayland_egl();
    return w ? w->create(surface, width, height) : nullptr;
}

void wayland_egl_window_resize(void* window, int width, int height) {
    // A dx and dy of 0 resize without moving the surface's origin.
    if (const WaylandEgl* w = wayland_egl()) w->resize(window, width, height, 0, 0);
}

void wayland_egl_window_destroy(void* window) {
    if (const WaylandEgl* w = wayland_egl()) w->destroy(window);
}

}  // namespace engine_rhi::gles
