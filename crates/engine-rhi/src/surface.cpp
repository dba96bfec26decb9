/*
 * Connects an application window to a device so rendered images can be shown in it.
 * Instance::create_surface makes one backend surface per backend instance,
 * WindowSurface::configure checks a configuration against the adapter's capabilities and builds a
 * swapchain, get_current_texture hands out one acquired image at a time, and
 * SurfaceTexture::present returns it. The surface remembers the acquired index and a generation
 * counter, both guarded by the configured device's mutex. A texture is accepted for presenting
 * only while both values still match.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

namespace {

template <class... A>
void fail(DeviceCore& core, const char* call, fmt::format_string<A...> f, A&&... args) {
    core.report(ErrorType::Validation, fmt::format("{} \"surface\": {}", call, fmt::format(f, std::forward<A>(args)...)));
}

}  // namespace

namespace detail {

// Linear search of the per-backend surfaces; null means this surface was not created for that
// backend instance.
BackendSurface* SurfaceImpl::part(const BackendInstance* backend) const {
    for (const auto& [b, p] : parts)
        if (b == backend) return p.get();
    return nullptr;
}

void SurfaceImpl::destroy_swapchain() {
    // A surface that was never configured has no device core and no swapchain, so there is nothing
    // to release.
    if (!core) return;
    std::lock_guard lock(core->mutex);
    // An image still held by the caller is released before the swapchain that owns it is dropped.
    if (acquired) {
        swapchain->release_acquired();
        acquired.reset();
    }
    swapchain.reset();
}

SurfaceImpl::~SurfaceImpl() { destroy_swapchain(); }

void SurfaceImpl::present(std::uint32_t image_index, std::uint64_t gen) {
    if (!core) return;
    DeviceCore& c = *core;
    std::lock_guard lock(c.mutex);
    // Rejects a texture acquired before the last configure (older generation), one already
    // presented, or an index other than the one currently held.
    if (gen != generation || !acquired || *acquired != image_index || !swapchain) {
        c.report(ErrorType::Validation, "present \"surface-texture\": the texture is not the acquired one");
        return;
    }
    // Cleared first so that a second present of the same texture fails the check above.
    acquired.reset();
    swapchain->present(image_index);
}

}  // namespace detail

Result<WindowSurface> Instance::create_surface(std::shared_ptr<Window> window) const {
    if (!impl_) return Result<WindowSurface>::failure("no instance");
    if (!window) return Result<WindowSurface>::failure("no window");
    auto s = std::make_shared<SurfaceImpl>();
    s->instance = impl_;
    s->window = window;
    std::string errors;
    // The surface succeeds if at least one backend accepts the window; the errors of the backends
    // that refuse are joined with "; " and returned only when none of them succeeds.
    for (const auto& b : impl_->backends) {
        std::string error;
        if (auto part = b->create_surface(window, &error)) {
            s->parts.emplace_back(b.get(), std::move(part));
        } else {
            if (!errors.empty()) errors += "; ";
            errors += error;
        }
    }
    if (s->parts.empty()) return Result<WindowSurface>::failure(errors);
    return WindowSurface(s);
}

std::shared_ptr<Window> WindowSurface::window() const { return impl_ ? impl_->window : nullptr; }

SurfaceCapabilities WindowSurface::get_capabilities(const Adapter& adapter) const {
    // An empty capability set signals "cannot present", which configure turns into a validation
    // error.
    if (!impl_ || !adapter || !adapter.is_surface_supported(*this)) return {};
    return adapter.impl()->surface_capabilities(*impl_);
}

void WindowSurface::configure(const Device& device, const SurfaceConfiguration& config) const {
    if (!impl_ || !device) return;
    SurfaceImpl& s = *impl_;
    DeviceCore& core = *device.impl()->core;
    const char* call = "configure";
    std::lock_guard lock(core.mutex);
    // Moving to another device first drops the swapchain under that device's own mutex; this lock
    // is held on the new device's mutex, a different one.
    if (s.core && s.core.get() != &core) s.destroy_swapchain();

    BackendSurface* part = s.part(core.adapter->instance.get());
    SurfaceCapabilities caps = part ? get_capabilities(Adapter(core.adapter)) : SurfaceCapabilities{};
    if (caps.formats.empty()) return fail(core, call, "the device cannot present to this surface");
    if (std::find(caps.formats.begin(), caps.formats.end(), config.format) == caps.formats.end())
        return fail(core, call, "format {} is not supported", to_string(config.format));
    if (!contains(caps.usages, config.usage) || !any(config.usage & TextureUsages::RenderAttachment))
        return fail(core, call, "usages are not supported");
    if (config.width == 0 || config.height == 0)
        return fail(core, call, "size {}x{} has a zero side", config.width, config.height);
    for (auto vf : config.view_formats) {
        if (vf != config.format) return fail(core, call, "extra view formats are not supported");
    }
    PresentMode mode = config.present_mode;
    auto supported = [&](PresentMode m) {
        return std::find(caps.present_modes.begin(), caps.present_modes.end(), m) != caps.present_modes.end();
    };
    // AutoVsync prefers FifoRelaxed and falls back to Fifo; AutoNoVsync tries Immediate, then
    // Mailbox, then Fifo. The chosen mode is still checked below, so Fifo missing from the list is
    // reported too.
    if (mode == PresentMode::AutoVsync) mode = supported(PresentMode::FifoRelaxed) ? PresentMode::FifoRelaxed : PresentMode::Fifo;
    if (mode == PresentMode::AutoNoVsync)
        mode = supported(PresentMode::Immediate) ? PresentMode::Immediate
               : supported(PresentMode::Mailbox) ? PresentMode::Mailbox
                                                 : PresentMode::Fifo;
    if (!supported(mode)) return fail(core, call, "present mode {} is not supported", to_string(mode));
    CompositeAlphaMode alpha = config.alpha_mode;
    // Auto takes the first supported alpha mode. With an empty list it becomes Opaque, which the
    // check below then rejects.
    if (alpha == CompositeAlphaMode::Auto) alpha = caps.alpha_modes.empty() ? CompositeAlphaMode::Opaque : caps.alpha_modes[0];
    if (std::find(caps.alpha_modes.begin(), caps.alpha_modes.end(), alpha) == caps.alpha_modes.end())
        return fail(core, call, "alpha mode {} is not supported", to_string(alpha));

    // Every check has passed. From here the old swapchain is replaced, and the generation bump
    // makes older SurfaceTextures fail to present.
    if (s.acquired) {
        s.swapchain->release_acquired();
        s.acquired.reset();
    }
    std::unique_ptr<Swapchain> old = std::move(s.swapchain);
    s.core = core.shared_from_this();
    s.config = config;
    s.generation++;
    // The previous swapchain is handed to the backend together with the request rather than
    // destroyed here.
    s.swapchain = core.create_swapchain(*part, SwapchainRequest{config, mode, alpha}, std::move(old));
}

Result<SurfaceTexture, SurfaceError> WindowSurface::get_current_texture() const {
    using R = Result<SurfaceTexture, SurfaceError>;
    if (!impl_) return R::failure(SurfaceError::Other);
    SurfaceImpl& s = *impl_;
    if (!s.core) {
        // Logged instead of reported because an unconfigured surface has no device core to report
        // through.
        logger()->error("get_current_texture \"surface\": the surface is not configured");
        return R::failure(SurfaceError::Other);
    }
    DeviceCore& core = *s.core;
    std::lock_guard lock(core.mutex);
    if (core.lost) return R::failure(SurfaceError::DeviceLost);
    if (!s.swapchain || s.swapchain->outdated()) return R::failure(SurfaceError::Outdated);
    if (s.acquired) s.present(*s.acquired, s.generation);  // an unpresented texture is given back now
    // Presenting the held image can leave the swapchain outdated, so this is checked again before
    // acquiring.
    if (s.swapchain->outdated()) return R::failure(SurfaceError::Outdated);

    std::uint32_t index = 0;
    bool suboptimal = false;
    auto image = s.swapchain->acquire(&index, &suboptimal);
    if (!image) return R::failure(image.error());
    (*image)->acquired = true;
    s.acquired = index;

    SurfaceTexture st;
    st.texture = Texture(*image);
    st.suboptimal = suboptimal;
    st.surface_ = impl_;
    st.image_index_ = index;
    st.generation_ = s.generation;
    return st;
}

// Clearing surface_ makes repeated calls, and calls on a texture that failed to acquire, do
// nothing.
void SurfaceTexture::present() {
    if (surface_) surface_->present(image_index_, generation_);
    surface_.reset();
}

}  // namespace engine_rhi
