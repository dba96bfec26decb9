#include <algorithm>
#include <cstring>

#include "impl.hpp"

namespace engine_rhi {

using namespace detail;

namespace {

VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT types,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* inst = static_cast<InstanceImpl*>(user);
    const char* msg = data && data->pMessage ? data->pMessage : "";
    if ((types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) &&
        severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        inst->validation_messages.fetch_add(1);
        logger()->error("vulkan validation: {}", msg);
    } else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        logger()->warn("vulkan: {}", msg);
    } else {
        logger()->debug("vulkan: {}", msg);
    }
    return VK_FALSE;
}

VkDebugUtilsMessengerCreateInfoEXT messenger_info(InstanceImpl* inst) {
    VkDebugUtilsMessengerCreateInfoEXT ci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    ci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance hints are left out: every texture stays in the GENERAL
    // layout on purpose, which the layer would flag on each copy.
    ci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    ci.pfnUserCallback = debug_messenger;
    ci.pUserData = inst;
    return ci;
}

DeviceType map_type(VkPhysicalDeviceType t) {
    switch (t) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::IntegratedGpu;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::DiscreteGpu;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::VirtualGpu;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
}

bool has_extension(const std::vector<VkExtensionProperties>& exts, const char* name) {
    return std::any_of(exts.begin(), exts.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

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
std::shared_ptr<AdapterImpl> make_adapter(const std::shared_ptr<InstanceImpl>& inst, VkPhysicalDevice pd) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(pd, &props);
    if (props.apiVersion < VK_API_VERSION_1_1) return nullptr;
    auto exts = device_extensions(pd);
    bool core13 = props.apiVersion >= VK_API_VERSION_1_3;
    if (!core13 && !has_extension(exts, VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME)) return nullptr;

    std::uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(pd, &nq, qf.data());
    std::optional<std::uint32_t> family;
    for (std::uint32_t i = 0; i < nq; ++i) {
        if (qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            family = i;
            break;
        }
    }
    if (!family) return nullptr;

    auto a = std::make_shared<AdapterImpl>();
    a->instance = inst;
    a->physical = pd;
    a->api_version = props.apiVersion;
    a->queue_family = *family;
    a->core_dynamic_rendering = core13;
    a->has_swapchain = has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    a->timestamp_period = props.limits.timestampPeriod;
    a->vk_limits = props.limits;
    vkGetPhysicalDeviceFeatures(pd, &a->vk_features);
    vkGetPhysicalDeviceMemoryProperties(pd, &a->memory);

    a->info.name = props.deviceName;
    a->info.vendor = props.vendorID;
    a->info.device = props.deviceID;
    a->info.device_type = map_type(props.deviceType);
    a->info.backend = Backend::Vulkan;
    if (props.apiVersion >= VK_API_VERSION_1_2) {
        VkPhysicalDeviceDriverProperties drv{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
        VkPhysicalDeviceProperties2 p2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
        p2.pNext = &drv;
        vkGetPhysicalDeviceProperties2(pd, &p2);
        a->info.driver = drv.driverName;
        a->info.driver_info = drv.driverInfo;
    }

    const auto& l = props.limits;
    Limits& lim = a->limits;
    lim.max_texture_dimension_1d = l.maxImageDimension1D;
    lim.max_texture_dimension_2d = l.maxImageDimension2D;
    lim.max_texture_dimension_3d = l.maxImageDimension3D;
    lim.max_texture_array_layers = l.maxImageArrayLayers;
    lim.max_bind_groups = std::min<std::uint32_t>(l.maxBoundDescriptorSets, 8);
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
    lim.min_uniform_buffer_offset_alignment = static_cast<std::uint32_t>(l.minUniformBufferOffsetAlignment);
    lim.min_storage_buffer_offset_alignment = static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment);
    lim.max_vertex_buffers = std::min<std::uint32_t>(l.maxVertexInputBindings, 16);
    VkDeviceSize heap = 0;
    for (std::uint32_t i = 0; i < a->memory.memoryHeapCount; ++i) heap = std::max(heap, a->memory.memoryHeaps[i].size);
    lim.max_buffer_size = heap;
    lim.max_vertex_attributes = l.maxVertexInputAttributes;
    lim.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
    lim.max_inter_stage_shader_components =
        std::min(l.maxVertexOutputComponents, l.maxFragmentInputComponents) - 4;
    lim.max_color_attachments = std::min<std::uint32_t>(l.maxColorAttachments, 8);
    lim.max_color_attachment_bytes_per_sample = 32;

    if (l.timestampComputeAndGraphics && qf[*family].timestampValidBits > 0) a->features |= Features::TimestampQuery;
    return a;
}

}  // namespace

InstanceImpl::~InstanceImpl() {
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
}

Result<Instance> Instance::create(const InstanceDescriptor& desc) {
    auto inst = std::make_shared<InstanceImpl>();
    inst->flags = desc.flags;
    if (!any(desc.backends & Backends::Vulkan)) {
        return Result<Instance>::failure("no back end of the requested ones is available");
    }

    std::uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());
    exts.resize(n);

    std::vector<const char*> enabled;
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
    if (any(desc.flags & InstanceFlags::Validation)) {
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
    app.apiVersion = VK_API_VERSION_1_3;

    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = static_cast<std::uint32_t>(enabled.size());
    ci.ppEnabledExtensionNames = enabled.data();
    ci.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
    ci.ppEnabledLayerNames = layers.data();
    bool messenger = inst->debug_utils && any(desc.flags & (InstanceFlags::Validation | InstanceFlags::Debug));
    auto mci = messenger_info(inst.get());
    if (messenger) ci.pNext = &mci;

    VkResult r = vkCreateInstance(&ci, nullptr, &inst->instance);
    if (r != VK_SUCCESS) return Result<Instance>::failure("vkCreateInstance failed: " + vk_result_string(r));

    if (messenger) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create) create(inst->instance, &mci, nullptr, &inst->messenger);
    }
    if (inst->debug_utils) {
        inst->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkSetDebugUtilsObjectNameEXT"));
    }
    return Instance(inst);
}

std::vector<Adapter> Instance::enumerate_adapters(Backends backends) const {
    std::vector<Adapter> out;
    if (!impl_ || !any(backends & Backends::Vulkan)) return out;
    std::uint32_t n = 0;
    vkEnumeratePhysicalDevices(impl_->instance, &n, nullptr);
    std::vector<VkPhysicalDevice> pds(n);
    vkEnumeratePhysicalDevices(impl_->instance, &n, pds.data());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (auto a = make_adapter(impl_, pds[i])) out.emplace_back(a);
    }
    return out;
}

std::optional<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
    std::optional<Adapter> best;
    int best_rank = -1;
    for (auto& a : enumerate_adapters()) {
        auto type = a.impl()->info.device_type;
        if (options.force_fallback_adapter && type != DeviceType::Cpu) continue;
        if (options.compatible_surface && !a.is_surface_supported(options.compatible_surface)) continue;
        int rank = adapter_rank(type, options.power_preference);
        if (rank > best_rank) {
            best_rank = rank;
            best = a;
        }
    }
    return best;
}

std::uint64_t Instance::validation_message_count() const {
    return impl_ ? impl_->validation_messages.load() : 0;
}

AdapterInfo Adapter::get_info() const { return impl_ ? impl_->info : AdapterInfo{}; }
Features Adapter::features() const { return impl_ ? impl_->features : Features::None; }
Limits Adapter::limits() const { return impl_ ? impl_->limits : Limits{}; }

bool Adapter::is_surface_supported(const WindowSurface& surface) const {
    if (!impl_ || !surface || !surface.impl()->surface || !impl_->has_swapchain) return false;
    VkBool32 ok = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(impl_->physical, impl_->queue_family, surface.impl()->surface, &ok) !=
        VK_SUCCESS)
        return false;
    if (!ok) return false;
    std::uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(impl_->physical, surface.impl()->surface, &n, nullptr);
    return n > 0;
}

Result<DeviceAndQueue> Adapter::request_device(const DeviceDescriptor& desc) const {
    using R = Result<DeviceAndQueue>;
    if (!impl_) return R::failure("no adapter");
    const AdapterImpl& a = *impl_;
    if (!contains(a.features, desc.required_features)) {
        return R::failure("the adapter does not offer the requested features");
    }
    std::string failing;
    if (!desc.required_limits.fits_within(a.limits, &failing)) {
        return R::failure("the adapter does not reach the requested limit " + failing);
    }

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = a.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;

    std::vector<const char*> exts;
    if (a.has_swapchain) exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (!a.core_dynamic_rendering) exts.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);

    // Only what the layer relies on; WebGPU semantics want robust buffer
    // access and full 32-bit indices where the hardware has them.
    VkPhysicalDeviceFeatures f{};
    f.robustBufferAccess = a.vk_features.robustBufferAccess;
    f.fullDrawIndexUint32 = a.vk_features.fullDrawIndexUint32;
    f.independentBlend = a.vk_features.independentBlend;
    f.samplerAnisotropy = a.vk_features.samplerAnisotropy;
    f.depthBiasClamp = a.vk_features.depthBiasClamp;
    f.depthClamp = a.vk_features.depthClamp;

    VkPhysicalDeviceDynamicRenderingFeaturesKHR dyn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR};
    dyn.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.features = f;
    f2.pNext = &dyn;

    VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    ci.pNext = &f2;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qci;
    ci.enabledExtensionCount = static_cast<std::uint32_t>(exts.size());
    ci.ppEnabledExtensionNames = exts.data();

    auto core = std::make_shared<DeviceCore>();
    core->adapter = impl_;
    VkResult r = vkCreateDevice(a.physical, &ci, nullptr, &core->device);
    if (r != VK_SUCCESS) return R::failure("vkCreateDevice failed: " + vk_result_string(r));
    vkGetDeviceQueue(core->device, a.queue_family, 0, &core->queue);
    core->queue_family = a.queue_family;
    core->label = desc.label;
    core->features = desc.required_features;
    core->limits = desc.required_limits;
    core->robust_access = f.robustBufferAccess;
    const char* begin = a.core_dynamic_rendering ? "vkCmdBeginRendering" : "vkCmdBeginRenderingKHR";
    const char* end = a.core_dynamic_rendering ? "vkCmdEndRendering" : "vkCmdEndRenderingKHR";
    core->begin_rendering = reinterpret_cast<PFN_vkCmdBeginRendering>(vkGetDeviceProcAddr(core->device, begin));
    core->end_rendering = reinterpret_cast<PFN_vkCmdEndRendering>(vkGetDeviceProcAddr(core->device, end));
    if (!core->begin_rendering || !core->end_rendering) return R::failure("dynamic rendering entry points missing");
    core->set_name(VK_OBJECT_TYPE_DEVICE, core->device, desc.label);
    core->set_name(VK_OBJECT_TYPE_QUEUE, core->queue, desc.label + "-queue");

    auto owner = std::make_shared<DeviceOwner>();
    owner->core = core;
    return DeviceAndQueue{Device(owner), Queue(owner)};
}

}  // namespace engine_rhi
