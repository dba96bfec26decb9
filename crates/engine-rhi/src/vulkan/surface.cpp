/*
 * Connects the engine's surfaces to Vulkan swapchains. The adapter reports which formats, present
 * modes, alpha modes and usages a surface supports, and the device builds a swapchain from a
 * configuration. Each swapchain image is wrapped as a non-owning texture with a default view and a
 * present semaphore, and each frame of latency gets one acquire semaphore. Acquire takes the next
 * slot in turn, waits for the submission that last used it, queues its semaphore on the device and
 * records a transition into the pending context; present records the return transition, submits,
 * stamps the slot and presents. Present must follow the acquire it answers, with no other acquire
 * in between. Reconfiguring retires the old chain's images but passes its handle on as
 * `oldSwapchain`.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

// Any mode other than the three named ones becomes Fifo; `surface_capabilities` passes only the
// four known modes, so there the default is reached only for FIFO.
PresentMode from_vk(VkPresentModeKHR m) {
    switch (m) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::Immediate;
        case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::Mailbox;
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::FifoRelaxed;
        default: return PresentMode::Fifo;
    }
}

// Fifo, and any value not named here, maps to VK_PRESENT_MODE_FIFO_KHR.
VkPresentModeKHR to_vk(PresentMode m) {
    switch (m) {
        case PresentMode::Immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
        case PresentMode::Mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
        case PresentMode::FifoRelaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        default: return VK_PRESENT_MODE_FIFO_KHR;
    }
}

// Opaque, and any value not named here, maps to the opaque bit.
VkCompositeAlphaFlagBitsKHR to_vk(CompositeAlphaMode m) {
    switch (m) {
        case CompositeAlphaMode::PreMultiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::PostMultiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
        case CompositeAlphaMode::Inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
        default: return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    }
}

// The swapchain of a configured surface: its images wrapped as textures, one
// present semaphore per image and one acquire semaphore per frame in flight.
struct VulkanSwapchain : Swapchain {
    // Holds the device alive for as long as the swapchain lives, because the destructor still uses
    // `core->device`; `core` is the same device as a raw pointer.
    std::shared_ptr<DeviceCore> keep;
    VulkanDevice* core = nullptr;
    // Null after a creation the surface refused or after `take_swapchain`; `outdated()` then
    // reports true.
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    struct Image {
        std::shared_ptr<VulkanTexture> texture;
        std::shared_ptr<TextureViewImpl> view;
        VkSemaphore present_semaphore = VK_NULL_HANDLE;
    };
    std::vector<Image> images;
    struct Slot {
        VkSemaphore acquire = VK_NULL_HANDLE;
        std::uint64_t serial = 0;  // submission that finished using the semaphore
    };
    // One slot per frame of latency (1 to 3), used in turn through `next_slot`.
    std::vector<Slot> slots;
    std::uint32_t next_slot = 0;
    // Index of the image handed out by `acquire` and not yet presented or released.
    std::optional<std::uint32_t> acquired;
    // Set by an out-of-date acquire or present, or by a configuration the surface no longer
    // allows.
    bool is_outdated = false;

    // Waits for the GPU and lets go of the images; the swapchain itself stays
    // for a hand-over to its successor.
    void retire_images() {
        // The GPU may still wait on or signal these semaphores and use the images, so everything
        // must be idle before they go. The textures can outlive the chain, so they are marked
        // invalid and their image handle is cleared.
        core->wait_idle();
        for (auto& img : images) {
            if (img.view) img.view->release();
            img.texture->valid = false;
            img.texture->acquired = false;
            img.texture->image = VK_NULL_HANDLE;
            vkDestroySemaphore(core->device, img.present_semaphore, nullptr);
        }
        images.clear();
        for (auto& sl : slots) vkDestroySemaphore(core->device, sl.acquire, nullptr);
        slots.clear();
    }

    // Gives the handle to the caller, which passes it as `oldSwapchain`; the destructor then finds
    // a null handle and destroys no swapchain.
    VkSwapchainKHR take_swapchain() {
        retire_images();
        return std::exchange(swapchain, VK_NULL_HANDLE);
    }

    ~VulkanSwapchain() override {
        // Teardown waits idle and destroys semaphores on the shared device, so it runs under the
        // device mutex.
        std::lock_guard lock(core->mutex);
        retire_images();
        if (swapchain) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
    }

    bool outdated() const override { return is_outdated || !swapchain; }

    void release_acquired() override {
        // The acquisition's semaphore must be waited on before it goes.
        core->flush_pending();
        // The image can be acquired again later; only the flag and the index are dropped.
        if (acquired) images[*acquired].texture->acquired = false;
        acquired.reset();
    }

    Result<std::shared_ptr<TextureImpl>, SurfaceError> acquire(std::uint32_t* image_index, bool* suboptimal) override {
        using R = Result<std::shared_ptr<TextureImpl>, SurfaceError>;
        VulkanDevice& c = *core;
        // The slot is taken and the index advanced before any failure return. With 2 slots,
        // `next_slot` goes 0, 1, 0.
        Slot& slot = slots[next_slot];
        next_slot = (next_slot + 1) % static_cast<std::uint32_t>(slots.size());
        // Frames in flight: the slot's semaphore is free once its frame has finished.
        c.wait_for(slot.serial);

        std::uint32_t index = 0;
        // Times out after one second (1'000'000'000 ns). The slot's semaphore is signalled when
        // the image is ready; no fence is used.
        VkResult r = vkAcquireNextImageKHR(c.device, swapchain, 1'000'000'000ull, slot.acquire, VK_NULL_HANDLE, &index);
        switch (r) {
            case VK_SUCCESS:
            // Suboptimal still hands out the image, and the caller learns of it through
            // `*suboptimal`.
            case VK_SUBOPTIMAL_KHR: break;
            case VK_TIMEOUT:
            case VK_NOT_READY: return R::failure(SurfaceError::Timeout);
            // Setting `is_outdated` makes `outdated()` true, so the caller knows to reconfigure.
            case VK_ERROR_OUT_OF_DATE_KHR: is_outdated = true; return R::failure(SurfaceError::Outdated);
            case VK_ERROR_SURFACE_LOST_KHR: return R::failure(SurfaceError::Lost);
            case VK_ERROR_OUT_OF_HOST_MEMORY:
            case VK_ERROR_OUT_OF_DEVICE_MEMORY: return R::failure(SurfaceError::OutOfMemory);
            case VK_ERROR_DEVICE_LOST: c.lost = true; return R::failure(SurfaceError::DeviceLost);
            default: return R::failure(SurfaceError::Other);
        }
        Image& img = images[index];
        // The next submission waits on this semaphore before it touches the image.
        c.wait_semaphores.push_back(slot.acquire);
        CommandContext& ctx = c.pending_context();
        VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        ib.srcAccessMask = 0;
        ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // Leaving UNDEFINED discards the earlier contents. The image stays in GENERAL for the
        // whole frame, until `present` moves it to PRESENT_SRC.
        ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = img.texture->image;
        ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(ctx.cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &ib);
        // The pending context keeps a reference to the texture until its submission is done.
        ctx.refs.push_back(img.texture);
        acquired = index;
        *image_index = index;
        *suboptimal = r == VK_SUBOPTIMAL_KHR;
        return std::shared_ptr<TextureImpl>(img.texture);
    }

    // Precondition: `image_index` comes from the latest `acquire` on this chain.
    void present(std::uint32_t image_index) override {
        VulkanDevice& c = *core;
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
        // The destination access is 0 because the presentation engine waits on
        // `present_semaphore`, not on a memory dependency.
        vkCmdPipelineBarrier(ctx->cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &ib);
        vkEndCommandBuffer(ctx->cb);
        // `submit_contexts` submits the pending uploads first, so the acquire barrier and its
        // semaphore wait come before this transition.
        auto& list = c.submit_list;
        list.clear();
        list.push_back(std::move(ctx));
        std::uint64_t serial = c.submit_contexts(list, img.present_semaphore);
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
        // Out of date sets `is_outdated`; suboptimal clears it, since the image was still
        // presented.
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
            is_outdated = r == VK_ERROR_OUT_OF_DATE_KHR;
        } else if (r == VK_ERROR_DEVICE_LOST) {
            c.lost = true;
        } else if (r != VK_SUCCESS && r != VK_ERROR_SURFACE_LOST_KHR) {
            c.check(r, "vkQueuePresentKHR", "surface");
        }
    }
};

}  // namespace

// Returns empty capabilities when the surface has no part from this back end.
SurfaceCapabilities VulkanAdapter::surface_capabilities(const SurfaceImpl& surface_impl) const {
    SurfaceCapabilities caps;
    const VulkanSurface* part = part_of(surface_impl);
    if (!part) return caps;
    VkPhysicalDevice pd = physical;
    VkSurfaceKHR surface = part->surface;
    std::uint32_t n = 0;
    // Uses the usual two-call pattern: the first call gets the count, the second fills the vector.
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(pd, surface, &n, formats.data());
    for (std::uint32_t i = 0; i < n; ++i) {
        // Only sRGB non-linear is offered, the one colour space `create_swapchain` always
        // requests. Undefined and depth formats are skipped, and each format is kept once.
        if (formats[i].colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
        TextureFormat f = vk::from_vk(formats[i].format);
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
    // Render attachment is always listed because `create_swapchain` always sets the
    // colour-attachment usage.
    caps.usages = TextureUsages::RenderAttachment;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) caps.usages |= TextureUsages::CopySrc;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) caps.usages |= TextureUsages::CopyDst;
    if (sc.supportedUsageFlags & VK_IMAGE_USAGE_SAMPLED_BIT) caps.usages |= TextureUsages::TextureBinding;
    return caps;
}

std::unique_ptr<Swapchain> VulkanDevice::create_swapchain(BackendSurface& surface_part, const SwapchainRequest& request,
                                                          std::unique_ptr<Swapchain> old_chain) {
    const SurfaceConfiguration& config = request.config;
    VkSurfaceKHR surface = static_cast<VulkanSurface&>(surface_part).surface;
    auto chain = std::make_unique<VulkanSwapchain>();
    chain->keep = shared_from_this();
    chain->core = this;
    // Retire the old images but keep the old swapchain for the hand-over.
    VkSwapchainKHR old = VK_NULL_HANDLE;
    // This waits idle and frees the old images and semaphores, but keeps the old swapchain handle.
    if (old_chain) old = static_cast<VulkanSwapchain&>(*old_chain).take_swapchain();
    old_chain.reset();

    VkSurfaceCapabilitiesKHR sc{};
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk_adapter().physical, surface, &sc);
    // A current width of 0xFFFFFFFF means the swapchain sets the size. Otherwise the size must lie
    // within min..max: for example, 1024x768 against a maximum of 800x600 returns a chain with no
    // handle, marked outdated.
    bool fixed_extent = sc.currentExtent.width != 0xFFFFFFFFu;
    if (fixed_extent && (config.width < sc.minImageExtent.width || config.width > sc.maxImageExtent.width ||
                         config.height < sc.minImageExtent.height || config.height > sc.maxImageExtent.height)) {
        // The window changed size meanwhile: the next acquisition asks for a new configuration.
        logger()->warn("configure: {}x{} is outside what the surface allows now ({}x{} to {}x{})", config.width,
                       config.height, sc.minImageExtent.width, sc.minImageExtent.height, sc.maxImageExtent.width,
                       sc.maxImageExtent.height);
        // No successor takes the old handle, so it is destroyed here.
        if (old) vkDestroySwapchainKHR(device, old, nullptr);
        chain->is_outdated = true;
        return chain;
    }
    // Example: latency 2 and minImageCount 2 give 3 images; a maxImageCount of 2 cuts that to 2. A
    // maxImageCount of 0 means no limit.
    std::uint32_t latency = std::clamp<std::uint32_t>(config.desired_maximum_frame_latency, 1, 3);
    std::uint32_t count = std::max(sc.minImageCount, latency + 1);
    if (sc.maxImageCount > 0) count = std::min(count, sc.maxImageCount);

    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = surface;
    ci.minImageCount = count;
    ci.imageFormat = vk::to_vk(config.format);
    ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    ci.imageExtent = {config.width, config.height};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (any(config.usage & TextureUsages::CopySrc)) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (any(config.usage & TextureUsages::CopyDst)) ci.imageUsage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (any(config.usage & TextureUsages::TextureBinding)) ci.imageUsage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = sc.currentTransform;
    ci.compositeAlpha = to_vk(request.alpha_mode);
    ci.presentMode = to_vk(request.present_mode);
    ci.clipped = VK_TRUE;
    ci.oldSwapchain = old;
    VkResult r = vkCreateSwapchainKHR(device, &ci, nullptr, &chain->swapchain);
    // The old swapchain is destroyed after the creation whether or not it succeeded, since by then
    // it has been handed over.
    if (old) vkDestroySwapchainKHR(device, old, nullptr);
    if (r != VK_SUCCESS) {
        chain->swapchain = VK_NULL_HANDLE;
        // A chain with a null handle is returned in every failure case, so `outdated()` reports
        // true; out of date and surface lost are not reported as errors.
        if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
            chain->is_outdated = true;
            return chain;
        }
        check(r, "vkCreateSwapchainKHR", "surface");
        return chain;
    }
    set_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR, chain->swapchain, "surface");
    std::uint32_t n = 0;
    // The driver may create more images than `count`, so the real number is queried.
    vkGetSwapchainImagesKHR(device, chain->swapchain, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(device, chain->swapchain, &n, images.data());
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    for (std::uint32_t i = 0; i < n; ++i) {
        VulkanSwapchain::Image img;
        img.texture = std::make_shared<VulkanTexture>();
        VulkanTexture& t = *img.texture;
        t.core = shared_from_this();
        t.label = "surface-texture";
        t.image = images[i];
        // The swapchain owns these images, so the texture must not destroy them.
        t.owns_image = false;
        t.swapchain = true;
        t.desc.label = t.label;
        t.desc.size = {config.width, config.height, 1};
        t.desc.format = config.format;
        t.desc.usage = config.usage;
        t.valid = true;
        img.view = Texture(img.texture).create_view(TextureViewDescriptor{.label = "surface-texture-view"}).impl();
        t.default_view = img.view;
        // Each image has its own present semaphore, which its submission signals and its present
        // waits on.
        vkCreateSemaphore(device, &sci, nullptr, &img.present_semaphore);
        objects_created++;
        chain->images.push_back(std::move(img));
    }
    // There is one acquire semaphore per frame of latency, not per image.
    for (std::uint32_t i = 0; i < latency; ++i) {
        VulkanSwapchain::Slot sl;
        vkCreateSemaphore(device, &sci, nullptr, &sl.acquire);
        objects_created++;
        chain->slots.push_back(sl);
    }
    return chain;
}

}  // namespace engine_rhi::vk
