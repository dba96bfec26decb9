#include "engine_platform/runtime.hpp"

#include "engine_core/log.hpp"
#include "engine_platform/files.hpp"

namespace engine_platform {

Runtime Runtime::build(std::shared_ptr<Window> window, const std::optional<std::string>& font) {
    engine_rhi::GpuAndSurface gs = engine_rhi::Gpu::create(window);
    Runtime rt;
    rt.window = std::move(window);
    rt.gpu = std::move(gs.gpu);
    rt.surface = std::move(gs.surface);
    rt.assets = std::make_unique<engine_render::gpu_assets::GpuAssets>(rt.gpu.device, rt.gpu.queue);
    if (font) {
        std::string error;
        auto bytes = read_file(*font, &error);
        if (!bytes)
            engine_core::log::get("engine_platform")->warn("no se pudo leer la fuente {}: {}; uso la bitmap", *font, error);
        // The renderer's font takes the bytes once the renderer joins the runtime.
    }
    return rt;
}

}  // namespace engine_platform
