/*
 * EGL entry points are resolved from libEGL.so.1 once per process, and GL entry points through
 * eglGetProcAddress. load_egl caches the first attempt, failure included, in a function-local
 * static, so a missing library is not tried again. load_gl stops at the first missing required
 * function and leaves absent extension functions null.
 */
#include <string>

#include <dlfcn.h>

#include "gles/loader.hpp"
#include "objects.hpp"

namespace engine_rhi::gles {

namespace {

// ok is set only when every listed EGL function resolved, and error holds the reason otherwise.
struct Loaded {
    Egl egl;
    bool ok = false;
    std::string error;
};

Loaded load() {
    Loaded out;
    // RTLD_LOCAL keeps EGL's symbols out of global lookup, so the functions are reached only
    // through dlsym.
    void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        out.error = "libEGL.so.1 no está instalada";
        return out;
    }
    // Kept for the life of the process: GL objects may outlive any one device.
#define QV_LOAD(type, name)                                                          \
    out.egl.name = reinterpret_cast<type>(dlsym(lib, "egl" #name));                  \
    if (!out.egl.name) {                                                             \
        out.error = "libEGL.so.1 lacks egl" #name;                                   \
        return out;                                                                  \
    }
    QV_EGL_FUNCTIONS(QV_LOAD)
#undef QV_LOAD
    out.ok = true;
    return out;
}

}  // namespace

const Egl* load_egl(std::string* error) {
    // Initialised on the first call only, with the language's thread-safe static initialisation.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (error) *error = loaded.error;
        return nullptr;
    }
    return &loaded.egl;
}

bool load_gl(const Egl& egl, Gl& gl, std::string* missing) {
    // EGL 1.5 hands out core functions too (EGL_KHR_get_all_proc_addresses).
#define QV_LOAD(type, name)                                                          \
    gl.name = reinterpret_cast<type>(egl.GetProcAddress("gl" #name));                \
    if (!gl.name) {                                                                  \
        *missing = "gl" #name;                                                       \
        return false;                                                                \
    }
    // Returns at the first unresolved required function and leaves later ones unset.
    QV_GL_FUNCTIONS(QV_LOAD)
#undef QV_LOAD
#define QV_LOAD(type, name) gl.name = reinterpret_cast<type>(egl.GetProcAddress("gl" #name));
    QV_GL_EXTENSION_FUNCTIONS(QV_LOAD)
#undef QV_LOAD
    return true;
}

}  // namespace engine_rhi::gles
