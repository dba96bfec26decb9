/*
 * Sets up the Vulkan side of the rendering layer. It loads the Vulkan loader once and creates a
 * VkInstance with whatever surface and debug extensions the system offers. Each physical device
 * that qualifies becomes a VulkanAdapter with mapped limits and features. VulkanInstance::create
 * must succeed before enumerate_adapters or create_surface can run, because both rely on
 * shared_from_this. The adapters and surfaces they build hold the instance's shared pointer, so
 * the instance outlives them. When enabled, a debug messenger routes layer output to the logger
 * and counts validation warnings and errors on the instance.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "backends.hpp"
#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

// Receives every message the messenger's filters let through, with user pointing at the owning
// VulkanInstance. The severity flag bits rise with severity (warning 0x100, error 0x1000), so ">=
// WARNING" catches both. Validation warnings and errors are logged as errors and counted; other
// warnings go to warn, and anything lower goes to debug.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT types,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* inst = static_cast<VulkanInstance*>(user);
    // A null callback data or message pointer is logged as an empty string rather than
    // dereferenced.
    const char* msg = data && data->pMessage ? data->pMessage : "";
    if ((types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) &&
        severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        // Counted with fetch_add so callbacks arriving from several threads do not lose updates.
        inst->validation_messages.fetch_add(1);
        logger()->error("vulkan validation: {}", msg);
    } else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        logger()->warn("vulkan: {}", msg);
    } else {
        logger()->debug("vulkan: {}", msg);
    }
    // VK_FALSE lets the Vulkan call that produced the message continue normally; Vulkan reserves
    // VK_TRUE for layer development.
    return VK_FALSE;
}

// Filled once per instance and used twice by create. It is first chained into vkCreateInstance so
// messages from instance creation reach the callback. It is then passed to
// vkCreateDebugUtilsMessengerEXT for the lasting messenger. pUserData carries the instance so the
// callback can update its counter.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(VulkanInstance* inst) {
    VkDebugUtilsMessengerCreateInfoEXT ci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    ci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance hints are left out: every texture stays in the GENERAL
    // layout on purpose, which the layer would flag on each copy.
    ci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    ci.pfnUserCallback = debug_messenger;
    ci.pUserData = inst;
    return ci;
}

// Anything outside the four named kinds, including VK_PHYSICAL_DEVICE_TYPE_OTHER, maps to
// DeviceType::Other.
DeviceType map_type(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
}

// Exact, case-sensitive name match by linear scan; an empty list yields false.
bool has_extension(const std::vector<VkExtensionProperties>& exts, const char* name) {
    return std::any_of(exts.begin(), exts.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Standard two-call query: the first call gets the count, the second fills the vector, and resize
// trims it if the driver reports fewer entries the second time.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice pd) {
    std::uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> v(n);
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, v.data());
    v.resize(n);
    return v;
}

// Builds the adapter record of a physical device; empty when the device lacks
// what the layer needs (Vulkan 1.1, dynamic rendering, a graphics queue).
std::shared_ptr<VulkanAdapter> make_adapter(const std::shared_ptr<VulkanInstance>& inst, VkPhysicalDevice pd) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(pd, &props);
    // apiVersion packs major and minor into the high bits, so plain integer comparison orders
    // versions; a 1.0 device is rejected here.
    if (props.apiVersion < VK_API_VERSION_1_1) return nullptr;
    auto exts = device_extensions(pd);
    bool core13 = props.apiVersion >= VK_API_VERSION_1_3;
    // Dynamic rendering is core from 1.3. A 1.1 or 1.2 device must offer VK_KHR_dynamic_rendering
    // instead, or it is skipped.
    if (!core13 && !has_extension(exts, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME)) return nullptr;

    std::uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qf.data());
    std::optional<std::uint32_t> family;
    // Picks the first family with graphics; e.g. families [transfer-only, graphics+compute,
    // graphics] give family 1. That same family is later used for presentation checks and
    // timestamp support.
    for (std::uint32_t i = 0; i < nq; ++i) {
        if (qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            family = i;
            break;
        }
    }
    if (!family) return nullptr;

    // From here the device qualifies. The adapter keeps a shared pointer to the instance, so the
    // VkInstance stays alive as long as any adapter does.
    auto a = std::make_shared<VulkanAdapter>();
    a->instance = inst;
    a->physical = pd;
    a->api_version = props.apiVersion;
    a->queue_family = *family;
    a->core_dynamic_rendering = core13;
    // Recorded rather than required: a device without swapchain support is still listed, but
    // supports_surface rejects every surface for it.
    a->has_swapchain = has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    a->timestamp_period = props.limits.timestampPeriod;
    a->vk_limits = props.limits;
    // The raw feature and memory tables are kept for later decisions such as sampler anisotropy
    // and memory type selection.
    vkGetPhysicalDeviceFeatures(pd, &a->vk_features);
    vkGetPhysicalDeviceMemoryProperties(pd, &a->memory);

    a->info.name = props.deviceName;
    a->info.vendor = props.vendorID;
    a->info.device = props.deviceID;
    a->info.device_type = map_type(props.deviceType);
    a->info.backend = Backend::Vulkan;
    // VkPhysicalDeviceDriverProperties is core only from 1.2, so older devices leave driver and
    // driver_info unset.
    if (props.apiVersion >= VK_API_VERSION_1_2) {
        VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p2.pNext = &drv;
        vkGetPhysicalDeviceProperties2(pd, &p2);
        a->info.driver = drv.driverName;
        a->info.driver_info = drv.driverInfo;
    }

    // Copies Vulkan limits into the layer's Limits. A few entries have no direct Vulkan
    // counterpart and are set below, before clamp_to_hard_limits adjusts the whole set.
    const auto& l = props.limits;
    Limits& lim = a->limits;
    lim.max_texture_dimension_1d = l.maxImageDimension1D;
    lim.max_texture_dimension_2d = l.maxImageDimension2D;
    lim.max_texture_dimension_3d = l.maxImageDimension3D;
    lim.max_texture_array_layers = l.maxImageArrayLayers;
    lim.max_bind_groups = l.maxBoundDescriptorSets;
    // Fixed value, not queried from the device.
    lim.max_bindings_per_bind_group = 1000;
    lim.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDescriptorSetUniformBuffersDynamic;
    lim.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDescriptorSetStorageBuffersDynamic;
    lim.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
    lim.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
    lim.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
    lim.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
    lim.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
    lim.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
    lim.max_storage_buffer_binding_size = l.maxStorageBufferRange;
    // Vulkan reports these alignments as 64-bit VkDeviceSize; they are narrowed to 32 bits here.
    lim.min_uniform_buffer_offset_alignment = static_cast<std::uint32_t>(l.minUniformBufferOffsetAlignment);
    lim.min_storage_buffer_offset_alignment = static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment);
    lim.max_vertex_buffers = l.maxVertexInputBindings;
    VkDeviceSize heap = 0;
    // Uses the largest memory heap as the buffer size cap; with heaps of 8 GiB and 16 GiB the
    // limit becomes 16 GiB.
    for (std::uint32_t i = 0; i < a->memory.memoryHeapCount; ++i) heap = std::max(heap, a->memory.memoryHeaps[i].size);
    lim.max_buffer_size = heap;
    lim.max_vertex_attributes = l.maxVertexInputAttributes;
    lim.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
    // Takes the smaller of the vertex output and fragment input component counts and subtracts 4;
    // with 128 and 116 the result is 112.
    lim.max_inter_stage_shader_components =
        std::min(l.maxVertexOutputComponents, l.maxFragmentInputComponents) - 4;
    lim.max_color_attachments = l.maxColorAttachments;
    // Fixed value, not queried from the device.
    lim.max_color_attachment_bytes_per_sample = 32;
    clamp_to_hard_limits(lim);

    // Timestamps need both the device-wide flag and a non-zero count of valid timestamp bits on
    // the chosen queue family.
    if (l.timestampComputeAndGraphics && qf[*family].timestampValidBits > 0) a->features |= Features::TimestampQuery;
    return a;
}

}  // namespace

// Loads the Vulkan loader through volk once per process. The function-local static makes
// concurrent first calls wait for one initialisation and caches its result, so a failed load is
// never retried.
bool load_vulkan() {
    static const bool loaded = [] {
        if (volkInitialize() != VK_SUCCESS) return false;
        pin_loaded_libraries();
        return true;
    }();
    return loaded;
}

// Names a fixed set of codes; any other value is printed as its number, e.g. VK_EVENT_SET gives
// "VkResult 3".
std::string vk_result_string(VkResult r) {
    switch (r) {
        case VK_SUCCESS: return "VK_SUCCESS";
        case VK_NOT_READY: return "VK_NOT_READY";
        case VK_TIMEOUT: return "VK_TIMEOUT";
        case VK_INCOMPLETE: return "VK_INCOMPLETE";
        case VK_SUBOPTIMAL_KHR: return "VK_SUBOPTIMAL_KHR";
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
        case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
        case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
        case VK_ERROR_FRAGMENTED_POOL: return "VK_ERROR_FRAGMENTED_POOL";
        case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
        case VK_ERROR_SURFACE_LOST_KHR: return "VK_ERROR_SURFACE_LOST_KHR";
        case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
        case VK_ERROR_OUT_OF_DATE_KHR: return "VK_ERROR_OUT_OF_DATE_KHR";
        default: return "VkResult " + std::to_string(static_cast<int>(r));
    }
}

// The messenger is a child of the instance and must be destroyed first. Its destroy function is an
// extension entry point, so it is looked up through the instance. Both handles are checked, so a
// partly created instance skips what was never made.
VulkanInstance::~VulkanInstance() {
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
}

// Returns null and fills *error when the loader cannot be loaded or vkCreateInstance fails.
// Optional pieces degrade instead of failing: missing surface extensions leave xlib_surface and
// wayland_surface false, and a missing validation layer only logs a warning. A missing debug-utils
// extension disables both the messenger and object naming.
std::shared_ptr<VulkanInstance> VulkanInstance::create(InstanceFlags flags, std::string* error) {
    if (!load_vulkan()) {
        *error = "libvulkan.so.1 no está instalada";
        return nullptr;
    }
    // Built with make_shared so that shared_from_this works later in enumerate_adapters and
    // create_surface.
    auto inst = std::make_shared<VulkanInstance>();
    inst->flags = flags;

    std::uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());
    exts.resize(n);

    std::vector<const char*> enabled;
    // Platform surface extensions are requested only when VK_KHR_surface itself is present. The
    // xlib_surface and wayland_surface flags record what was enabled, so create_native_surface can
    // refuse a handle of the other kind.
    if (has_extension(exts, VK_KHR_SURFACE_EXTENSION_NAME)) {
        enabled.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
        if (has_extension(exts, "VK_KHR_xlib_surface")) {
            enabled.push_back("VK_KHR_xlib_surface");
            inst->xlib_surface = true;
        }
        if (has_extension(exts, "VK_KHR_wayland_surface")) {
            enabled.push_back("VK_KHR_wayland_surface");
            inst->wayland_surface = true;
        }
    }
    if (has_extension(exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
        enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        inst->debug_utils = true;
    }

    std::vector<const char*> layers;
    // The layer is requested only when asked for and actually installed; requesting an absent
    // layer would make vkCreateInstance fail with VK_ERROR_LAYER_NOT_PRESENT.
    if (any(flags & InstanceFlags::Validation)) {
        std::uint32_t nl = 0;
        vkEnumerateInstanceLayerProperties(&nl, nullptr);
        std::vector<VkLayerProperties> props(nl);
        vkEnumerateInstanceLayerProperties(&nl, props.data());
        bool found = std::any_of(props.begin(), props.begin() + nl, [](const VkLayerProperties& p) {
            return std::strcmp(p.layerName, "VK_LAYER_KHRONOS_validation") == 0;
        });
        if (found) {
            layers.push_back("VK_LAYER_KHRONOS_validation");
        } else {
            logger()->warn("validation layer VK_LAYER_KHRONOS_validation not found");
        }
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "quorvane";
    app.pEngineName = "engine_rhi";
    // Declares 1.3 as the highest version the layer uses; make_adapter still accepts 1.1 and 1.2
    // devices.
    app.apiVersion = VK_API_VERSION_1_3;

    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    ci.ppEnabledExtensionNames = enabled.data();
    ci.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    ci.ppEnabledLayerNames = layers.data();
    // The messenger is set up only when debug-utils is enabled and either Validation or Debug was
    // requested.
    bool messenger = inst->debug_utils && any(flags & (InstanceFlags::Validation | InstanceFlags::Debug));
    // Declared outside the if so the address placed in ci.pNext stays valid through
    // vkCreateInstance and the later messenger creation.
    auto mci = messenger_info(inst.get());
    if (messenger) ci.pNext = &mci;

    VkResult r = vkCreateInstance(&ci, nullptr, &inst->instance);
    if (r != VK_SUCCESS) {
        *error = "vkCreateInstance: " + vk_result_string(r);
        return nullptr;
    }
    // Instance-level entry points can only be loaded once the VkInstance exists; later calls such
    // as vkEnumeratePhysicalDevices depend on this step.
    volkLoadInstance(inst->instance);
    pin_loaded_libraries();

    if (messenger) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
        // If the entry point is missing, the instance is still returned, just without a messenger.
        if (create) create(inst->instance, &mci, nullptr, &inst->messenger);
    }
    // Fetched whenever debug-utils is enabled, regardless of the Validation or Debug flags; it may
    // still be null if the lookup fails.
    if (inst->debug_utils) {
        inst->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkSetDebugUtilsObjectNameEXT"));
    }
    return inst;
}

// Returns only the devices make_adapter accepts. no_adapter_reason is rewritten on each call and
// stays empty when at least one adapter qualifies. Otherwise it tells "no devices at all" apart
// from "devices present but none with Vulkan 1.1, dynamic rendering and a graphics queue".
std::vector<std::shared_ptr<AdapterImpl>> VulkanInstance::enumerate_adapters() {
    std::vector<std::shared_ptr<AdapterImpl>> out;
    std::uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> pds(n);
    vkEnumeratePhysicalDevices(instance, &n, pds.data());
    // shared_from_this requires the instance to be owned by a shared_ptr, which create guarantees.
    auto self = std::static_pointer_cast<VulkanInstance>(shared_from_this());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (auto a = make_adapter(self, pds[i])) out.push_back(std::move(a));
    }
    no_adapter_reason.clear();
    if (n == 0)
        no_adapter_reason = "vkEnumeratePhysicalDevices: ningún dispositivo";
    else if (out.empty())
        no_adapter_reason = "ningún dispositivo con Vulkan 1.1, dynamic rendering y una cola gráfica";
    return out;
}

// The surface keeps a shared pointer to the instance because its destructor needs the VkInstance
// handle. On failure create_native_surface has already filled *error, and null is returned.
std::unique_ptr<BackendSurface> VulkanInstance::create_surface(const std::shared_ptr<Window>& window,
                                                              std::string* error) {
    auto s = std::make_unique<VulkanSurface>();
    s->instance = std::static_pointer_cast<VulkanInstance>(shared_from_this());
    if (create_native_surface(*this, window->native_handle(), &s->surface, error) != VK_SUCCESS) {
        // Cleared so the VulkanSurface destructor, which runs as s goes out of scope, does not
        // call vkDestroySurfaceKHR on an unset handle.
        s->surface = VK_NULL_HANDLE;
        return nullptr;
    }
    return s;
}

VulkanSurface::~VulkanSurface() {
    if (surface) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

// Passes this adapter's instance to SurfaceImpl::part and treats the result as a VulkanSurface; a
// null result must be handled by the caller.
const VulkanSurface* VulkanAdapter::part_of(const SurfaceImpl& surface) const {
    return static_cast<const VulkanSurface*>(surface.part(instance.get()));
}

// A surface counts as supported only when four conditions hold. This adapter's instance must have
// a part for it, the device must offer the swapchain extension, the chosen graphics queue family
// must be able to present to it, and at least one surface format must be reported. A failing query
// leaves the answer false.
bool VulkanAdapter::supports_surface(const SurfaceImpl& surface) const {
    const VulkanSurface* part = part_of(surface);
    if (!part || !part->surface || !has_swapchain) return false;
    VkBool32 ok = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(physical, queue_family, part->surface, &ok) != VK_SUCCESS) return false;
    if (!ok) return false;
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, part->surface, &n, nullptr);
    return n > 0;
}

}  // namespace engine_rhi::vk

namespace engine_rhi::detail {

// Backend entry point for the generic layer; it forwards to VulkanInstance::create, so a null
// result comes with *error filled.
std::shared_ptr<BackendInstance> create_vulkan_instance(InstanceFlags flags, std::string* error) {
    return vk::VulkanInstance::create(flags, error);
}

}  // namespace engine_rhi::detail
