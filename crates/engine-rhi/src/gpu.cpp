#include <algorithm>

#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

TextureFormat choose_surface_format(std::span<const TextureFormat> formats) {
    auto it = std::find_if(formats.begin(), formats.end(), [](TextureFormat f) { return is_srgb(f); });
    if (it != formats.end()) return *it;
    return formats.empty() ? TextureFormat::Undefined : formats.front();
}

Result<GpuAndSurface> Gpu::try_create(std::shared_ptr<Window> window, const InstanceDescriptor& instance_desc) {
    using R = Result<GpuAndSurface>;
    auto instance = Instance::create(instance_desc);
    if (!instance) return R::failure("no se encontró un adaptador de GPU compatible");

    auto surface = instance->create_surface(window);
    if (!surface) return R::failure("no se pudo crear la superficie: " + surface.error());

    auto adapter = instance->request_adapter(RequestAdapterOptions{
        .power_preference = PowerPreference::HighPerformance,
        .force_fallback_adapter = false,
        .compatible_surface = *surface,
    });
    if (!adapter) return R::failure("no se encontró un adaptador de GPU compatible");
    logger()->info("GPU: {}", adapter->get_info().name);
    logger()->info("backend de GPU: {}", adapter->get_info().backend == Backend::Vulkan ? "Vulkan" : "OpenGL ES");

    Features features = Features::None;
    if (any(adapter->features() & Features::TimestampQuery)) {
        features = Features::TimestampQuery;
    } else {
        logger()->info("sin TIMESTAMP_QUERY: el overlay no tendrá tiempos de GPU");
    }
    auto dq = adapter->request_device(DeviceDescriptor{
        .label = "engine-device",
        .required_features = features,
        .required_limits = Limits{},
        .memory_hints = MemoryHints::Performance,
    });
    if (!dq) return R::failure("no se pudo obtener el device: " + dq.error());

    PhysicalSize size = window->inner_size();
    SurfaceCapabilities caps = surface->get_capabilities(*adapter);
    SurfaceConfiguration config{
        .usage = TextureUsages::RenderAttachment,
        .format = choose_surface_format(caps.formats),
        .width = std::max(size.width, 1u),
        .height = std::max(size.height, 1u),
        .present_mode = PresentMode::Fifo,
        .desired_maximum_frame_latency = 2,
        .alpha_mode = caps.alpha_modes.empty() ? CompositeAlphaMode::Auto : caps.alpha_modes.front(),
        .view_formats = {},
    };
    surface->configure(dq->device, config);

    GpuAndSurface out;
    out.gpu = Gpu{*instance, *adapter, dq->device, dq->queue};
    out.surface = Surface{*surface, config};
    return out;
}

GpuAndSurface Gpu::create(std::shared_ptr<Window> window) {
    auto r = try_create(std::move(window));
    if (!r) fatal(r.error());
    return std::move(r).value();
}

TextureView create_depth_texture(const Device& device, std::uint32_t width, std::uint32_t height) {
    Texture texture = device.create_texture(TextureDescriptor{
        .label = "depth-texture",
        .size = {std::max(width, 1u), std::max(height, 1u), 1},
        .mip_level_count = 1,
        .sample_count = 1,
        .dimension = TextureDimension::D2,
        .format = TextureFormat::Depth32Float,
        .usage = TextureUsages::RenderAttachment | TextureUsages::TextureBinding,
        .view_formats = {},
    });
    return texture.create_view();
}

}  // namespace engine_rhi
