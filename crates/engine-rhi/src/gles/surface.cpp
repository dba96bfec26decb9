/*
 * Presents frames from the GLES back end into a window. choose_window_config asks EGL for
 * window-capable ES3 configs with 8-bit RGB, reads each one's channel sizes and native visual, and
 * pick_window_config takes the first that fits the platform. surface_capabilities lists the
 * formats the adapter can show by probing for an sRGB config and a linear config. create_swapchain
 * reuses the previous chain's EGL surface when the colour space is unchanged, or else creates one
 * (through a wayland-egl window when the platform is not X11). It then makes that surface current,
 * sets the swap interval and creates an offscreen texture. GlSwapchain::present blits that texture
 * into the window, turned over, and swaps.
 */
#include <algorithm>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "gles/current.hpp"
#include "gles/gl.hpp"
#include "gles/native.hpp"

namespace engine_rhi::gles {

// Returns the index of the first config, in EGL's order, that passes, or -1 when none does. On X11
// a visual of 0 accepts any visual and alpha is not checked, while other platforms need 8 bits of
// alpha. Example on Wayland: {R10G10B10A2, R8G8B8A8} skips index 0 and returns 1.
int pick_window_config(std::span<const EglConfigInfo> configs, EGLenum platform, unsigned long x11_visual) {
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const EglConfigInfo& c = configs[i];
        // Exactly 8 bits a channel: the larger configs EGL lists first do not
        // take an sRGB colour space.
        if (c.red != 8 || c.green != 8 || c.blue != 8) continue;
        if (platform == EGL_PLATFORM_X11_KHR) {
            // The config must draw with the window's own visual.
            if (x11_visual != 0 && static_cast<unsigned long>(c.native_visual) != x11_visual) continue;
        } else if (c.alpha != 8) {
            continue;
        }
        return static_cast<int>(i);
    }
    return -1;
}

// Returns null when sRGB is wanted but the display has no gl_colorspace, when eglChooseConfig
// fails, or when no config passes pick_window_config.
EGLConfig choose_window_config(const GlAdapter& adapter, const GlSurface& surface, bool srgb) {
    const GlDisplay& d = *adapter.display;
    if (srgb && !d.gl_colorspace) return nullptr;
    const Egl& egl = *adapter.gl_instance().egl;
    const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                           EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    // Only the first 64 matches are read; n is the count EGL wrote, and it sizes infos.
    EGLConfig configs[64];
    EGLint n = 0;
    if (!egl.ChooseConfig(d.display, want, configs, 64, &n)) return nullptr;
    std::vector<EglConfigInfo> infos(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < infos.size(); ++i) {
        // A failed attribute query leaves 0, which then fails the 8-bit checks.
        auto attr = [&](EGLint name) {
            EGLint v = 0;
            egl.GetConfigAttrib(d.display, configs[i], name, &v);
            return v;
        };
        infos[i] = {attr(EGL_RED_SIZE), attr(EGL_GREEN_SIZE), attr(EGL_BLUE_SIZE), attr(EGL_ALPHA_SIZE),
                    attr(EGL_NATIVE_VISUAL_ID)};
    }
    const int chosen = pick_window_config(infos, surface.platform, surface.x11_visual);
    // infos is filled in the same order as configs, so the chosen index is valid in both.
    return chosen < 0 ? nullptr : configs[chosen];
}

// Returns empty capabilities when the surface is not a GL surface on this adapter's display. When
// sRGB is possible it is listed before the linear format.
SurfaceCapabilities GlAdapter::surface_capabilities(const SurfaceImpl& surface) const {
    SurfaceCapabilities caps;
    const GlSurface* part = part_of(surface);
    if (!part || !display || part->display() != display) return caps;
    if (display->gl_colorspace && choose_window_config(*this, *part, true))
        caps.formats.push_back(TextureFormat::Rgba8UnormSrgb);
    if (choose_window_config(*this, *part, false)) caps.formats.push_back(TextureFormat::Rgba8Unorm);
    // create_swapchain maps Immediate to swap interval 0 and every other mode to 1.
    caps.present_modes = {PresentMode::Fifo, PresentMode::Immediate};
    caps.alpha_modes = {CompositeAlphaMode::Opaque};
    caps.usages = TextureUsages::RenderAttachment | TextureUsages::CopySrc | TextureUsages::CopyDst |
                  TextureUsages::TextureBinding;
    return caps;
}

namespace {

// A window's EGL surface with the texture the frame is drawn into; present
// copies that texture into the window (turned over: GL's window rows count
// from the bottom) and swaps.
struct GlSwapchain : Swapchain {
    std::shared_ptr<DeviceCore> keep;
    GlDevice* core = nullptr;
    GlSurface* part = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    void* wl_window = nullptr;
    bool srgb = false;
    SurfaceConfiguration config;
    std::shared_ptr<GlTexture> image;
    std::shared_ptr<TextureViewImpl> view;
    bool is_outdated = false;

    // Runs under the device mutex. It releases the view and marks the image invalid for any handle
    // still holding it before the EGL surface goes.
    ~GlSwapchain() override {
        std::lock_guard lock(core->mutex);
        if (view) view->release();
        if (image) image->valid = false;
        destroy_surface();
    }

    // A surface that is still the device's draw surface is first replaced by EGL_NO_SURFACE and
    // made current again, so EGL is not left bound to a destroyed surface. The Wayland window is
    // destroyed only after the EGL surface built on it.
    void destroy_surface() {
        if (surface == EGL_NO_SURFACE) return;
        if (core->draw_surface == surface) {
            core->draw_surface = EGL_NO_SURFACE;
            core->make_current("configure");
        }
        core->egl->DestroySurface(core->display->display, surface);
        surface = EGL_NO_SURFACE;
        if (wl_window) wayland_egl_window_destroy(wl_window);
        wl_window = nullptr;
    }

    // Also true when there is no surface, either because creation failed or because the surface
    // was handed to a newer chain.
    bool outdated() const override { return is_outdated || surface == EGL_NO_SURFACE; }

    void release_acquired() override {
        if (image) image->acquired = false;
    }

    // A size mismatch sets is_outdated, so outdated() keeps reporting it until the surface is
    // configured again. Only one image exists, so the index is always 0.
    Result<std::shared_ptr<TextureImpl>, SurfaceError> acquire(std::uint32_t* index, bool* suboptimal) override {
        using R = Result<std::shared_ptr<TextureImpl>, SurfaceError>;
        PhysicalSize size = part->window->inner_size();
        if (size.width != config.width || size.height != config.height) {
            // The window has another size now: ask for a new configuration.
            is_outdated = true;
            return R::failure(SurfaceError::Outdated);
        }
        *index = 0;
        *suboptimal = false;
        return std::shared_ptr<TextureImpl>(image);
    }

    // Makes this surface the current draw surface, then attaches the image to the shared copy FBO
    // as the read source and blits it to the window's framebuffer 0. The scissor test is turned
    // off so the whole window is written.
    void present(std::uint32_t) override {
        GlDevice& d = *core;
        image->acquired = false;
        d.draw_surface = surface;
        if (!d.make_current("present")) return;
        Gl& gl = d.gl;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, d.copy_fbo);
        d.attach_texture(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, *image, 0, 0);
        gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
        d.state.bind_draw_framebuffer(0);
        d.state.scissor_test(false);
        auto w = static_cast<GLint>(config.width), h = static_cast<GLint>(config.height);
        // The destination y runs from h down to 0, so rows are flipped: with h = 600, source row 0
        // lands on window row 599.
        gl.BlitFramebuffer(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        // Detaching the texture and unbinding the read FBO keeps copy_fbo from holding the image
        // after present.
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        // A bad surface or native window marks the chain outdated so it gets reconfigured. A lost
        // context marks the device lost, and any other code is reported as an internal error.
        if (!d.egl->SwapBuffers(d.display->display, surface)) {
            EGLint e = d.egl->GetError();
            if (e == EGL_BAD_SURFACE || e == EGL_BAD_NATIVE_WINDOW) {
                is_outdated = true;
            } else if (e == EGL_CONTEXT_LOST) {
                d.lost = true;
            } else {
                d.report(ErrorType::Internal, fmt::format("present \"surface\": eglSwapBuffers failed (0x{:x})",
                                                          static_cast<unsigned>(e)));
            }
        }
        d.check_errors("present");
    }
};

}  // namespace

// Always returns a chain. When a step fails, the error is reported and the chain may have no
// surface, so outdated() is true.
std::unique_ptr<Swapchain> GlDevice::create_swapchain(BackendSurface& surface_part, const SwapchainRequest& request,
                                                      std::unique_ptr<Swapchain> old_chain) {
    auto& part = static_cast<GlSurface&>(surface_part);
    const SurfaceConfiguration& config = request.config;
    auto chain = std::make_unique<GlSwapchain>();
    chain->keep = shared_from_this();
    chain->core = this;
    chain->part = &part;
    chain->config = config;
    chain->srgb = is_srgb(config.format);
    if (old_chain) {
        // The window's EGL surface is handed over when its colour space stays.
        auto& old = static_cast<GlSwapchain&>(*old_chain);
        if (old.srgb == chain->srgb) {
            chain->surface = std::exchange(old.surface, EGL_NO_SURFACE);
            chain->wl_window = std::exchange(old.wl_window, nullptr);
        }
        // The old chain is destroyed here, before any new surface is created, so a surface it kept
        // (colour space changed) is gone first. EGL refuses a second window surface for the same
        // native window.
        old_chain.reset();
    }
    // Made current before any new surface exists, so the chain can be built with the device's
    // previous draw surface.
    if (!make_current("configure")) return chain;
    auto w = static_cast<int>(config.width), h = static_cast<int>(config.height);
    if (chain->surface == EGL_NO_SURFACE) {
        EGLConfig egl_config = choose_window_config(static_cast<const GlAdapter&>(*adapter), part, chain->srgb);
        if (!egl_config) {
            report(ErrorType::Validation, "configure \"surface\": no EGL config fits the window");
            return chain;
        }
        const EGLAttrib attribs[] = {EGL_GL_COLORSPACE_KHR,
                                     chain->srgb ? EGL_GL_COLORSPACE_SRGB_KHR : EGL_GL_COLORSPACE_LINEAR_KHR, EGL_NONE};
        // The colour-space list is passed only when the display supports it. Without that support,
        // an sRGB request has already failed in choose_window_config.
        const EGLAttrib* list = display->gl_colorspace ? attribs : nullptr;
        void* native = nullptr;
        if (part.platform == EGL_PLATFORM_X11_KHR) {
            native = &part.x11_window;
        } else {
            // Created at the configured size. A handed-over Wayland window is resized at the else
            // branch below instead.
            chain->wl_window = wayland_egl_window_create(part.wl_surface, w, h);
            if (!chain->wl_window) {
                report(ErrorType::Internal, "configure \"surface\": libwayland-egl is not installed");
                return chain;
            }
            native = chain->wl_window;
        }
        chain->surface = egl->CreatePlatformWindowSurface(display->display, egl_config, native, list);
        if (chain->surface == EGL_NO_SURFACE) {
            report(ErrorType::Internal, fmt::format("configure \"surface\": eglCreatePlatformWindowSurface failed (0x{:x})",
                                                    static_cast<unsigned>(egl->GetError())));
            // On failure the Wayland window is destroyed too, so the chain keeps neither half.
            if (chain->wl_window) wayland_egl_window_destroy(chain->wl_window);
            chain->wl_window = nullptr;
            return chain;
        }
        objects_created++;
    } else if (chain->wl_window) {
        wayland_egl_window_resize(chain->wl_window, w, h);
    }
    // The new surface must be current before eglSwapInterval, which applies to the surface bound
    // to the current context.
    draw_surface = chain->surface;
    if (!make_current("configure")) return chain;
    egl->SwapInterval(display->display, request.present_mode == PresentMode::Immediate ? 0 : 1);

    TextureDescriptor desc{.label = "surface-texture",
                           .size = {config.width, config.height, 1},
                           .format = config.format,
                           .usage = config.usage | TextureUsages::CopySrc};
    // CopySrc is added because present blits from this texture.
    auto texture = std::static_pointer_cast<GlTexture>(create_texture(desc, false));
    // The descriptor is set back to the configured usage, so the texture reports exactly what was
    // asked for.
    texture->desc.usage = config.usage;
    texture->swapchain = true;
    chain->image = texture;
    chain->view = Texture(texture).create_view(TextureViewDescriptor{.label = "surface-texture-view"}).impl();
    texture->default_view = chain->view;
    return chain;
}

}  // namespace engine_rhi::gles
