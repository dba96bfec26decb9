/*
 * Creates the windowed GPU set-up in a fixed order: instance, then surface, then an adapter that
 * can present to the surface, then a device, and finally the surface configured to the window
 * size. Back ends that were refused, whether at instance start or when the adapter was chosen, are
 * logged only when no adapter is found or when the run falls back from Vulkan. The file also has
 * helpers for picking a surface format and making a depth texture view.
 */
#include <algorithm>

#include "adapter_choice.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

// Prefers the first sRGB format in the list, then the first format, then Undefined for an empty
// list. Example: {Rgba8Unorm, Rgba8UnormSrgb} gives Rgba8UnormSrgb.
TextureFormat choose_surface_format(std::span<const TextureFormat> formats) {
    auto it = std::find_if(formats.begin(), formats.end(), [](TextureFormat f) { return is_srgb(f); });
    if (it != formats.end()) return *it;
    return formats.empty() ? TextureFormat::Undefined : formats.front();
}

namespace {

// Each back end not taken, with its reason, before the run ends for want of an adapter.
void warn_every_back_end(const std::vector<BackendRefusal>& refusals) {
    for (const auto& r : refusals) logger()->warn("{} no disponible: {}", backend_name(r.backend), r.reason);
}

// Why Vulkan, the first choice, was not taken, unless the user left it out.
void warn_vulkan_not_taken(const std::vector<BackendRefusal>& refusals) {
    for (const auto& r : refusals) {
        // Skips Vulkan refusals marked narrowed and logs only the first that remains. The wording
        // depends on whether Vulkan was outranked or unavailable.
        if (r.backend != Backend::Vulkan || r.narrowed) continue;
        logger()->warn("Vulkan {}: {}; uso OpenGL ES", r.outranked ? "no elegido" : "no disponible", r.reason);
        return;
    }
}

}  // namespace

// Each failure returns a message instead of ending the process. TimestampQuery is requested only
// when the adapter has it.
Result<GpuAndSurface> Gpu::try_create(std::shared_ptr<Window> window, const InstanceDescriptor& instance_desc) {
    using R = Result<GpuAndSurface>;
    const char* no_adapter = "no se encontró un adaptador de GPU compatible";
    auto instance_impl = start_instance(instance_desc);
    // With no back end started there is no adapter to choose, so every refusal is logged.
    if (instance_impl->backends.empty()) {
        warn_every_back_end(instance_impl->unavailable);
        return R::failure(no_adapter);
    }
    Instance instance(instance_impl);

    auto surface = instance.create_surface(window);
    if (!surface) return R::failure("no se pudo crear la superficie: " + surface.error());

    auto choice = choose_adapter(instance_impl->backends, RequestAdapterOptions{
                                                              .power_preference = PowerPreference::HighPerformance,
                                                              .force_fallback_adapter = false,
                                                              .compatible_surface = *surface,
                                                          });
    std::vector<BackendRefusal> refusals = instance_impl->unavailable;
    // Refusals from instance start and adapters passed over are merged, so both kinds are logged.
    refusals.insert(refusals.end(), choice.passed_over.begin(), choice.passed_over.end());
    if (!choice.adapter) {
        warn_every_back_end(refusals);
        return R::failure(no_adapter);
    }
    Adapter adapter(std::move(choice.adapter));
    if (adapter.get_info().backend != Backend::Vulkan) warn_vulkan_not_taken(refusals);
    logger()->info("GPU: {}", adapter.get_info().name);
    logger()->info("backend de GPU: {}", backend_name(adapter.get_info().backend));

    Features features = Features::None;
    if (any(adapter.features() & Features::TimestampQuery)) {
        features = Features::TimestampQuery;
    } else {
        logger()->info("sin TIMESTAMP_QUERY: el overlay no tendrá tiempos de GPU");
    }
    auto dq = adapter.request_device(DeviceDescriptor{
        .label = "engine-device",
        .required_features = features,
        .required_limits = Limits{},
        .memory_hints = MemoryHints::Performance,
    });
    if (!dq) return R::failure("no se pudo obtener el device: " + dq.error());

    PhysicalSize size = window->inner_size();
    SurfaceCapabilities caps = surface->get_capabilities(adapter);
    // Width and height are clamped to at least 1, so a 0×0 window still configures. The alpha mode
    // is the first one supported, or Auto when none is listed.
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
    out.gpu = Gpu{instance, adapter, dq->device, dq->queue};
    out.surface = Surface{*surface, config};
    return out;
}

// fatal never returns, so a failure ends the process and a success is always unwrapped.
GpuAndSurface Gpu::create(std::shared_ptr<Window> window) {
    auto r = try_create(std::move(window));
    if (!r) fatal(r.error());
    return std::move(r).value();
}

// Zero sizes are clamped to 1. The texture has a single mip and a single sample and can be sampled
// as well as rendered to.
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
