#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine_editor/editor.hpp"
#include "engine_platform/window.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "engine_rhi/gpu.hpp"

namespace engine_platform {

// Everything that exists only while there is a window, built on the first
// resume and kept until the end of the run.
struct Runtime {
    std::shared_ptr<Window> window;
    engine_rhi::Gpu gpu;
    engine_rhi::Surface surface;
    std::unique_ptr<engine_render::gpu_assets::GpuAssets> assets;
    std::unique_ptr<engine_render::Renderer> renderer;
    // The debug overlay; its `visible` switch is flipped by F1 and on at start.
    std::unique_ptr<engine_editor::Editor> editor;

    // GPU context and surface for the window, the asset store, the renderer
    // with the configured font, then the overlay.
    static Runtime build(std::shared_ptr<Window> window, const std::optional<std::string>& font);
};

}  // namespace engine_platform
