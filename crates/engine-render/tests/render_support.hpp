#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine_core/draw.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"

namespace render_test {

// A renderer on the shared lavapipe device (validation layer on), drawing
// into an offscreen target that stands in for the window's surface texture.
// The target is linear RGBA8, so expected colours are the formulas' values
// times 255 without a transfer function.
class RendererTest : public rhi_test::GpuTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the asset store and the renderer for a surface of w x h.
    void make_renderer(std::uint32_t width = 64, std::uint32_t height = 64,
                       engine_rhi::TextureFormat format = engine_rhi::TextureFormat::Rgba8Unorm);
    // Draws one frame of `list` into the target, submits, waits and returns
    // the target's texels (RGBA8, rows tightly packed).
    std::vector<std::uint8_t> draw_frame(const engine_core::draw::RenderList& list);
    rhi_test::Rgba pixel(const std::vector<std::uint8_t>& texels, std::uint32_t x, std::uint32_t y) const;

    engine_rhi::Gpu gpu;
    engine_rhi::Surface surface;
    std::optional<engine_render::gpu_assets::GpuAssets> assets;
    std::optional<engine_render::Renderer> renderer;
    engine_rhi::Texture target;
};

}  // namespace render_test
