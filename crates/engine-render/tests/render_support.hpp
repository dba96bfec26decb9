#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "engine_core/draw.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"

namespace render_test {

// A translation to `p`.
inline glm::mat4 at(glm::vec3 p) { return glm::translate(glm::mat4(1.0f), p); }

// A draw of `mesh` with the given model matrix, the rest at its defaults.
inline engine_core::draw::MeshDraw mesh_draw(engine_core::assets::MeshId mesh, const glm::mat4& model,
                                             bool decal = false) {
    engine_core::draw::MeshDraw d;
    d.mesh = mesh;
    d.model = model;
    d.decal = decal;
    return d;
}

// A renderer on the shared software device (validation layer or GL debug
// output on), drawing into an offscreen target that stands in for the
// window's surface texture.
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

// Runs `fragment` over every pixel of `target` (Rgba8UnormSrgb, which
// stores back exactly what an sRGB store texture holds) with a full-screen
// triangle, and submits the pass. `fragment` is WGSL with the entry point
// "fs"; the texture is `t` and its sampler `s`, bound through the store's
// bind group (`texture_bgl`, `texture_bind`).
void probe_texture(const engine_rhi::Device& device, const engine_rhi::Queue& queue,
                   const engine_rhi::BindGroupLayout& texture_bgl, const engine_rhi::BindGroup& texture_bind,
                   const std::string& fragment, const engine_rhi::Texture& target);

}  // namespace render_test
