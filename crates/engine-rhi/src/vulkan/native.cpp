// Kept apart: the window-system headers define names (Window, Display, ...)
// that clash with the layer's own.
#include "vulkan/vk.hpp"

#include <X11/Xlib.h>
#include <wayland-client.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

namespace engine_rhi::vk {

// Creates a VkSurfaceKHR for whichever window-system handle the variant holds and returns the
// Vulkan result, filling *error on any failure. The X11 and Wayland paths each first check that
// VulkanInstance::create enabled the matching extension.
VkResult create_native_surface(VulkanInstance& instance, const NativeWindowHandle& handle, VkSurfaceKHR* out,
                               std::string* error) {
    if (const auto* x = std::get_if<XlibWindowHandle>(&handle)) {
        if (!instance.xlib_surface) {
            *error = "VK_KHR_xlib_surface is not available";
            // Rejected before any lookup, since the creation entry point exists only when the
            // extension was enabled on the instance.
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
        VkXlibSurfaceCreateInfoKHR ci{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
        // The handle stores the display and window as opaque values; they are cast back to the
        // Xlib types here.
        ci.dpy = static_cast<Display*>(x->display);
        ci.window = static_cast<::Window>(x->window);
        auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(
            vkGetInstanceProcAddr(instance.instance, "vkCreateXlibSurfaceKHR"));
        // The entry point is looked up through the instance; a missing function reports
        // VK_ERROR_EXTENSION_NOT_PRESENT, as a missing extension does.
        VkResult r = create ? create(instance.instance, &ci, nullptr, out) : VK_ERROR_EXTENSION_NOT_PRESENT;
        if (r != VK_SUCCESS) *error = "vkCreateXlibSurfaceKHR failed: " + vk_result_string(r);
        return r;
    }
    if (const auto* w = std::get_if<WaylandWindowHandle>(&handle)) {
        if (!instance.wayland_surface) {
            *error = "VK_KHR_wayland_surface is not available";
            return VK_ERROR_EXTENSION_NOT_PRESENT;
        }
        VkWaylandSurfaceCreateInfoKHR ci{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR};
        // Same cast-back for Wayland: the display and surface come from the window's opaque
        // handle.
        ci.display = static_cast<wl_display*>(w->display);
        ci.surface = static_cast<wl_surface*>(w->surface);
        auto create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(
            vkGetInstanceProcAddr(instance.instance, "vkCreateWaylandSurfaceKHR"));
        VkResult r = create ? create(instance.instance, &ci, nullptr, out) : VK_ERROR_EXTENSION_NOT_PRESENT;
        if (r != VK_SUCCESS) *error = "vkCreateWaylandSurfaceKHR failed: " + vk_result_string(r);
        return r;
    }
    *error = "the window offers neither an X11 nor a Wayland handle";
    // Reached when the handle holds neither an Xlib nor a Wayland alternative.
    return VK_ERROR_INITIALIZATION_FAILED;
}

}  // namespace engine_rhi::vk
