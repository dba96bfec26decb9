/*
 * Builds the rendering runtime for a window in dependency order. The GPU and surface come first,
 * then the GPU assets, the renderer that uses them, and the editor bound to the surface's format.
 */
#include "engine_platform/runtime.hpp"

#include <cstdint>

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
    rt.renderer = std::make_unique<engine_render::Renderer>(rt.gpu, rt.surface, *rt.assets);
    // A font file that can't be read logs a warning with the error text, and no font is loaded.
    if (font) {
        std::string error;
        auto bytes = read_file(*font, &error);
        if (bytes)
            rt.renderer->load_font(*rt.assets, {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        else
            engine_core::log::get("engine_platform")->warn("no se pudo leer la fuente {}: {}; uso la bitmap", *font, error);
    }
    rt.editor = std::make_unique<engine_editor::Editor>(rt.gpu, rt.window->sdl(), rt.surface.config.format);
    return rt;
}

}  // namespace engine_platform
