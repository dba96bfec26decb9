#pragma once

// Which EGL context is current on this thread, so that the back end calls
// eglMakeCurrent only when it changes.

#include "gles/loader.hpp"

namespace engine_rhi::gles {

bool make_context_current(const Egl& egl, EGLDisplay display, EGLSurface surface, EGLContext context);
// Forgets what this thread has current (after the context went away).
void forget_current(EGLContext context);

}  // namespace engine_rhi::gles
