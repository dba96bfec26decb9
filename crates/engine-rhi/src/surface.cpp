#include <algorithm>

#include <spdlog/spdlog.h>

#include "impl.hpp"

namespace engine_rhi {

using namespace detail;

namespace {

PresentMode from_vk(VkPresentModeKHR m) {
    switch (m) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::Immediate;
        case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::Mailbox;
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::FifoRelaxed;
        default: return PresentMode::Fifo;
    }
}

VkPresentModeKHR to_vk(PresentMode m) {
    switch (m) {
        case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
        case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
        case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        default: return VK_PRESENT_MODE_FIFO_KHR;
    }
}

VkCompositeAlphaFlagBitsKHR to_vk(CompositeAlphaMode m) {
    switch (m) {
        case CompositeAlphaMode::PreMultiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::PostMultiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::Inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
        default: return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    }
}

template <class... A>
void fail(DeviceCore& core, const char* call, fmt::format_string<A...> f, A&&... args) {
    core.report(ErrorType::Validation, fmt::format("{} \"surface\": {}", call, fmt::format(f, std::forward<A>(args)...)));
}

}  // namespace

Result<WindowSurface> Instance::create_surface(std::shared_ptr<Window> window) const {
    if (!impl_) return Result<WindowSurface>::failure("no instance");
    if (!window) return Result<WindowSurface>::failure("no window");
    auto s = std::make_shared<SurfaceImpl>();
    s->instance = impl_;
    s->window = window;
    std::string error;
    if (create_native_surface(*impl_, window->native_handle(), &s->surface, &error) != VK_SUCCESS) {
        s->surface = VK_NULL_HANDLE;
        return Result<WindowSurface>::failure(error);
    }
    return WindowSurface(s);
}

std::shared_ptr<Window> WindowSurface::window() const { return impl_ ? impl_->window : nullptr; }

SurfaceCapabilities WindowSurface::get_capabilities(const Adapter& adapter) const {
    SurfaceCapabilities caps;
    if (!impl_ || !adapter || !adapter.is_surface_supported(*this)) return caps;
    VkPhysicalDevice pd = adapter.impl()->physical;
    VkSurfaceKHR surface = impl_->surface;
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, formats.data());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (formats[i].colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
        TextureFormat f = detail::from_vk(formats[i].format);
        if (f == TextureFormat::Undefined || is_depth(f)) continue;
        if (std::find(caps.formats.begin(), caps.formats.end(), f) == caps.formats.end()) caps.formats.push_back(f);
    }
    vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(pd, surface, &n, modes.data());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR || modes[i] == VK_PRESENT_MODE_MAILBOX_KHR ||
            modes[i] == VK_PRESENT_MODE_FIFO_KHR || modes[i] == VK_PRESENT_MODE_FIFO_RELAXED_KHR)
            caps.present_modes.push_back(from_vk(modes[i]));
    }
    VkSurfaceCapabilitiesKHR sc{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, surface, &sc);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::Opaque);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::PreMultiplied);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::PostMultiplied);
    if (sc.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR)
        caps.alpha_modes.push_back(CompositeAlphaMode::Inherit);
    caps.usages = TextureUsages::RenderAttachment;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) caps.usages |= TextureUsages::CopySrc;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) caps.usages |= TextureUsages::CopyDst;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT) caps.usages |= TextureUsages::TextureBinding;
    return caps;
}

void SurfaceImpl::destroy_swapchain() {
    if (!core) return;
    std::lock_guard lock(core->mutex);
    if (acquired) {
        // The acquisition's semaphore must be waited on before it goes.
        core->flush_pending();
        acquired.reset();
    }
    core->wait_idle();
    for (auto& img : images) {
        if (img.view) img.view->release();
        img.texture->valid = false;
        img.texture->acquired = false;
        img.texture->image = VK_NULL_HANDLE;
        vkDestroySemaphore(core->device, img.present_semaphore, nullptr);
    }
    images.clear();
    for (auto& s : slots) vkDestroySemaphore(core->device, s.acquire, nullptr);
    slots.clear();
    if (swapchain) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
    swapchain = VK_NULL_HANDLE;
}

SurfaceImpl::~SurfaceImpl() {
    destroy_swapchain();
    if (surface) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

void WindowSurface::configure(const Device& device, const SurfaceConfiguration& config) const {
    if (!impl_ || !device) return;
    SurfaceImpl& s = *impl_;
    DeviceCore& core = *device.impl()->core;
    const char* call = "configure";
    std::lock_guard lock(core.mutex);
    if (s.core && s.core.get() != &core) s.destroy_swapchain();

    AdapterImpl& a = *core.adapter;
    Adapter adapter(core.adapter);
    SurfaceCapabilities caps = get_capabilities(adapter);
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
    if (mode == PresentMode::AutoVsync) mode = supported(PresentMode::FifoRelaxed) ? PresentMode::FifoRelaxed : PresentMode::Fifo;
    if (mode == PresentMode::AutoNoVsync)
        mode = supported(PresentMode::Immediate) ? PresentMode::Immediate
               : supported(PresentMode::Mailbox) ? PresentMode::Mailbox
                                                 : PresentMode::Fifo;
    if (!supported(mode)) return fail(core, call, "present mode {} is not supported", to_string(mode));
    CompositeAlphaMode alpha = config.alpha_mode;
    if (alpha == CompositeAlphaMode::Auto) alpha = caps.alpha_modes.empty() ? CompositeAlphaMode::Opaque : caps.alpha_modes[0];
    if (std::find(caps.alpha_modes.begin(), caps.alpha_modes.end(), alpha) == caps.alpha_modes.end())
        return fail(core, call, "alpha mode {} is not supported", to_string(alpha));

    VkSurfaceCapabilitiesKHR sc{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(a.physical, s.surface, &sc);
    VkSwapchainKHR old = s.swapchain;
    // Retire the old images but keep the old swapchain for the hand-over.
    s.swapchain = VK_NULL_HANDLE;
    if (s.core) {
        if (s.acquired) {
            core.flush_pending();
            s.acquired.reset();
        }
        core.wait_idle();
        for (auto& img : s.images) {
            if (img.view) img.view->release();
            img.texture->valid = false;
            img.texture->acquired = false;
            img.texture->image = VK_NULL_HANDLE;
            vkDestroySemaphore(core.device, img.present_semaphore, nullptr);
        }
        s.images.clear();
        for (auto& sl : s.slots) vkDestroySemaphore(core.device, sl.acquire, nullptr);
        s.slots.clear();
    }
    s.core = core.shared_from_this();
    s.config = config;
    s.generation++;
    s.outdated = false;

    bool fixed_extent = sc.currentExtent.width != 0xFFFFFFFFu;
    if (fixed_extent && (config.width < sc.minImageExtent.width || config.width > sc.maxImageExtent.width ||
                         config.height < sc.minImageExtent.height || config.height > sc.maxImageExtent.height)) {
        // The window changed size meanwhile: the next acquisition asks for a new configuration.
        logger()->warn("configure: {}x{} is outside what the surface allows now ({}x{} to {}x{})", config.width,
                       config.height, sc.minImageExtent.width, sc.minImageExtent.height, sc.maxImageExtent.width,
                       sc.maxImageExtent.height);
        if (old) vkDestroySwapchainKHR(core.device, old, nullptr);
        s.outdated = true;
        return;
    }
    std::uint32_t latency = std::clamp<std::uint32_t>(config.desired_maximum_frame_latency, 1, 3);
    std::uint32_t count = std::max(sc.minImageCount, latency + 1);
    if (sc.maxImageCount > 0) count = std::min(count, sc.maxImageCount);

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = s.surface;
    ci.minImageCount = count;
    ci.imageFormat = detail::to_vk(config.format);
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = {config.width, config.height};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (any(config.usage & TextureUsages::CopySrc)) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (any(config.usage & TextureUsages::CopyDst)) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (any(config.usage & TextureUsages::TextureBinding)) ci.imageUsage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = sc.currentTransform;
    ci.compositeAlpha = to_vk(alpha);
    ci.presentMode = to_vk(mode);
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    VkResult r = vkCreateSwapchainKHR(core.device, &ci, nullptr, &s.swapchain);
    if (old) vkDestroySwapchainKHR(core.device, old, nullptr);
    if (r != VK_SUCCESS) {
        s.swapchain = VK_NULL_HANDLE;
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
            s.outdated = true;
            return;
        }
        core.check(r, "vkCreateSwapchainKHR", "surface");
        return;
    }
    core.set_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR, s.swapchain, "surface");
    std::uint32_t n = 0;
    vkGetSwapchainImagesKHR(core.device, s.swapchain, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(core.device, s.swapchain, &n, images.data());
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (std::uint32_t i = 0; i < n; ++i) {
        SurfaceImpl::Image img;
        img.texture = std::make_shared<TextureImpl>();
        TextureImpl& t = *img.texture;
        t.core = s.core;
        t.label = "surface-texture";
        t.image = images[i];
        t.owns_image = false;
        t.swapchain = true;
        t.desc.label = t.label;
        t.desc.size = {config.width, config.height, 1};
        t.desc.format = config.format;
        t.desc.usage = config.usage;
        t.valid = true;
        img.view = Texture(img.texture).create_view(TextureViewDescriptor{.label = "surface-texture-view"}).impl();
        t.default_view = img.view;
        vkCreateSemaphore(core.device, &sci, nullptr, &img.present_semaphore);
        core.objects_created++;
        s.images.push_back(std::move(img));
    }
    for (std::uint32_t i = 0; i < latency; ++i) {
        SurfaceImpl::Slot sl;
        vkCreateSemaphore(core.device, &sci, nullptr, &sl.acquire);
        core.objects_created++;
        s.slots.push_back(sl);
    }
    s.next_slot = 0;
}

Result<SurfaceTexture, SurfaceError> WindowSurface::get_current_texture() const {
    using R = Result<SurfaceTexture, SurfaceError>;
    if (!impl_) return R::failure(SurfaceError::Other);
    SurfaceImpl& s = *impl_;
    if (!s.core) {
        logger()->error("get_current_texture \"surface\": the surface is not configured");
        return R::failure(SurfaceError::Other);
    }
    DeviceCore& core = *s.core;
    std::lock_guard lock(core.mutex);
    if (core.lost) return R::failure(SurfaceError::DeviceLost);
    if (s.outdated || !s.swapchain) return R::failure(SurfaceError::Outdated);
    if (s.acquired) s.present(*s.acquired, s.generation);  // an unpresented texture is given back now
    if (s.outdated) return R::failure(SurfaceError::Outdated);

    SurfaceImpl::Slot& slot = s.slots[s.next_slot];
    s.next_slot = (s.next_slot + 1) % static_cast<std::uint32_t>(s.slots.size());
    // Frames in flight: the slot's semaphore is free once its frame has finished.
    core.wait_for(slot.serial);

    std::uint32_t index = 0;
    VkResult r = vkAcquireNextImageKHR(core.device, s.swapchain, 1'000'000'000ull, slot.acquire, VK_NULL_HANDLE,
                                       &index);
    switch (r) {
        case VK_SUCCESS:
        case VK_SUBOPTIMAL_KHR: break;
        case VK_TIMEOUT:
        case VK_NOT_READY: return R::failure(SurfaceError::Timeout);
        case VK_ERROR_OUT_OF_DATE_KHR: s.outdated = true; return R::failure(SurfaceError::Outdated);
        case VK_ERROR_SURFACE_LOST_KHR: return R::failure(SurfaceError::Lost);
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return R::failure(SurfaceError::OutOfMemory);
        case VK_ERROR_DEVICE_LOST: core.lost = true; return R::failure(SurfaceError::DeviceLost);
        default: return R::failure(SurfaceError::Other);
    }
    SurfaceImpl::Image& img = s.images[index];
    core.wait_semaphores.push_back(slot.acquire);
    CommandContext& ctx = core.pending_context();
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img.texture->image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(ctx.cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &ib);
    ctx.refs.push_back(img.texture);
    img.texture->acquired = true;
    s.acquired = index;

    SurfaceTexture st;
    st.texture = Texture(img.texture);
    st.suboptimal = r == VK_SUBOPTIMAL_KHR;
    st.surface_ = impl_;
    st.image_index_ = index;
    st.generation_ = s.generation;
    return st;
}

void SurfaceImpl::present(std::uint32_t image_index, std::uint64_t gen) {
    if (!core) return;
    DeviceCore& c = *core;
    std::lock_guard lock(c.mutex);
    if (gen != generation || !acquired || *acquired != image_index) {
        c.report(ErrorType::Validation, "present \"surface-texture\": the texture is not the acquired one");
        return;
    }
    Image& img = images[image_index];
    auto ctx = c.acquire_context();
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    ib.dstAccessMask = 0;
    ib.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img.texture->image;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(ctx->cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &ib);
    vkEndCommandBuffer(ctx->cb);
    std::vector<std::unique_ptr<CommandContext>> list;
    list.push_back(std::move(ctx));
    std::uint64_t serial = c.submit(std::move(list), img.present_semaphore);
    // The slot used for this image's acquisition is free once this submission is done.
    std::uint32_t used = (next_slot + static_cast<std::uint32_t>(slots.size()) - 1) % slots.size();
    slots[used].serial = serial;
    img.texture->acquired = false;
    acquired.reset();

    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &img.present_semaphore;
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain;
    pi.pImageIndices = &image_index;
    VkResult r = vkQueuePresentKHR(c.queue, &pi);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        outdated = r == VK_ERROR_OUT_OF_DATE_KHR;
    } else if (r == VK_ERROR_DEVICE_LOST) {
        c.lost = true;
    } else if (r != VK_SUCCESS && r != VK_ERROR_SURFACE_LOST_KHR) {
        c.check(r, "vkQueuePresentKHR", "surface");
    }
}

void SurfaceTexture::present() {
    if (surface_) surface_->present(image_index_, generation_);
    surface_.reset();
}

}  // namespace engine_rhi
