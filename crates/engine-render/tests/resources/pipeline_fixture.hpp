#pragma once

// Drawing with the renderer's own pipelines, bind groups and buffers into
// small targets that are read back; passes are recorded here, not by
// Renderer::draw. Expected pixels are computed by each test from the
// lighting and composition formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "engine_render/renderer.hpp"
#include "render_support.hpp"

namespace resources_test {

using namespace engine_rhi;
using engine_render::MeshInstance;
using rhi_test::Rgba;

inline std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}
inline Rgba rgba(glm::vec4 c) { return {to_byte(c.r), to_byte(c.g), to_byte(c.b), to_byte(c.a)}; }
inline Rgba rgba(glm::vec3 c, float a = 1.0f) { return rgba(glm::vec4(c, a)); }

// Centre of pixel (x, y) of a w x h target in normalised device coordinates.
inline glm::vec2 ndc_of(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return {(float(x) + 0.5f) / float(w) * 2.0f - 1.0f, 1.0f - (float(y) + 0.5f) / float(h) * 2.0f};
}

// A matrix from its rows (the tests read more naturally that way).
inline glm::mat4 rows(glm::vec4 r0, glm::vec4 r1, glm::vec4 r2, glm::vec4 r3) {
    return glm::transpose(glm::mat4(r0, r1, r2, r3));
}

inline MeshInstance instance(const glm::mat4& model, glm::vec4 color = glm::vec4(1.0f),
                             glm::vec4 flags = {0.0f, 0.0f, 0.0f, 255.0f}) {
    MeshInstance m;
    m.model = model;
    m.color = color;
    m.flags = flags;
    return m;
}

class PipelineTest : public render_test::RendererTest {
protected:
    void TearDown() override {
        EXPECT_TRUE(errors().empty()) << "the GPU layer reported: " << errors().front().message;
        RendererTest::TearDown();
    }

    // The renderer plus a colour target and a scene depth target of w x h.
    void setup(std::uint32_t w, std::uint32_t h) {
        make_renderer(w, h);
        width = w;
        height = h;
        color = make_target(w, h);
        depth = create_depth_texture(device(), w, h);
    }

    // A quad in the plane through `centre` spanned by e1 and e2 (corners
    // centre ± e1 ± e2, counter-clockwise seen with e1 right and e2 up), with
    // the given vertex normal and uv (0, 0) at the top-left corner.
    engine_core::assets::MeshId quad(glm::vec3 centre, glm::vec3 e1, glm::vec3 e2, glm::vec3 normal,
                                     bool clockwise = false) {
        engine_core::assets::MeshData m;
        m.vertices = {{centre - e1 - e2, normal, {0, 1}},
                      {centre + e1 - e2, normal, {1, 1}},
                      {centre + e1 + e2, normal, {1, 0}},
                      {centre - e1 + e2, normal, {0, 0}}};
        m.indices = clockwise ? std::vector<std::uint32_t>{0, 2, 1, 0, 3, 2} : std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3};
        return assets->create_mesh(m);
    }
    // The local unit quad on the xy plane, facing +z.
    engine_core::assets::MeshId unit_quad(bool clockwise = false) {
        return quad({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, clockwise);
    }

    // A view-projection that shows the square centre ± e1 ± e2 over the
    // whole target at depth 0.5.
    static glm::mat4 facing_view(glm::vec3 centre, glm::vec3 e1, glm::vec3 e2) {
        const glm::mat4 basis(glm::vec4(e1, 0), glm::vec4(e2, 0), glm::vec4(glm::cross(e1, e2), 0), glm::vec4(centre, 1));
        glm::mat4 to_clip(1.0f);
        to_clip[2][2] = 0.0f;
        to_clip[3][2] = 0.5f;
        return to_clip * glm::inverse(basis);
    }

    void upload_instances(const std::vector<MeshInstance>& list) {
        queue().write_buffer(renderer->mesh_instances.buffer, 0, as_bytes(list));
    }
    void upload_globals(const engine_render::Globals& g) {
        queue().write_buffer(renderer->globals_buffer, 0, bytes_of(g));
    }

    // Globals of a list and camera through the renderer's own builder.
    static engine_render::Globals globals(const engine_core::draw::RenderList& list, const glm::mat4& view_proj,
                                          std::vector<engine_core::draw::PointLight> lights = {},
                                          engine_render::CameraRecord camera = {},
                                          std::array<glm::mat4, 2> cascades = {glm::mat4(1.0f), glm::mat4(1.0f)}) {
        return engine_render::build_globals(camera, list, view_proj, cascades, lights);
    }

    // A scene pass into the colour target: colour cleared to `clear`,
    // depth cleared to 0 (reversed depth) unless kept.
    RenderPassEncoder scene_pass(CommandEncoder& encoder, Color clear = {0, 0, 0, 1}, bool keep_depth = false) {
        return encoder.begin_render_pass({
            .label = "test-scene-pass",
            .color_attachments = {RenderPassColorAttachment{.view = color.create_view(), .clear_value = clear}},
            .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                .view = depth,
                .depth_load_op = keep_depth ? LoadOp::Load : LoadOp::Clear,
                .depth_clear_value = 0.0f},
        });
    }

    const BindGroup& white() const { return assets->textures[0]->bind_group; }

    // One mesh with the renderer's mesh-instance buffer, as the scene passes bind it.
    void draw_mesh(RenderPassEncoder& pass, const RenderPipeline& pipeline, engine_core::assets::MeshId mesh,
                   std::uint32_t first_instance, std::uint32_t count = 1, const BindGroup* texture = nullptr) {
        const auto& m = *assets->meshes[mesh];
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, renderer->globals_bind);
        pass.set_bind_group(1, texture ? *texture : white());
        pass.set_bind_group(2, renderer->shadow_bind);
        pass.set_vertex_buffer(0, m.vertex_buffer);
        pass.set_vertex_buffer(1, renderer->mesh_instances.buffer);
        pass.set_index_buffer(m.index_buffer, IndexFormat::Uint32);
        pass.draw_indexed(m.index_count, count, 0, 0, first_instance);
    }

    // Clears one shadow layer view to a depth value.
    void clear_layer(const TextureView& layer, float value) {
        auto encoder = device().create_command_encoder();
        encoder
            .begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                    .view = layer, .depth_clear_value = value}})
            .end();
        submit(encoder);
    }

    // Depth-only pass of a shadow pipeline into `layer` with shadow camera `camera`.
    void shadow_pass(const TextureView& layer, std::uint32_t camera, engine_core::assets::MeshId mesh,
                     std::uint32_t first_instance, bool cutout = false, const BindGroup* texture = nullptr) {
        auto encoder = device().create_command_encoder();
        auto pass = encoder.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                                   .view = layer, .depth_clear_value = 1.0f}});
        const auto& m = *assets->meshes[mesh];
        pass.set_pipeline(cutout ? renderer->shadow_cutout_pipeline : renderer->shadow_pipeline);
        pass.set_bind_group(0, renderer->shadow_camera_bind,
                            {static_cast<std::uint32_t>(camera * renderer->shadow_camera_stride)});
        if (cutout) pass.set_bind_group(1, texture ? *texture : white());
        pass.set_vertex_buffer(0, m.vertex_buffer);
        pass.set_vertex_buffer(1, renderer->mesh_instances.buffer);
        pass.set_index_buffer(m.index_buffer, IndexFormat::Uint32);
        pass.draw_indexed(m.index_count, 1, 0, 0, first_instance);
        pass.end();
        submit(encoder);
    }
    void set_shadow_camera(std::uint32_t camera, const glm::mat4& view_proj) {
        queue().write_buffer(renderer->shadow_camera_buffer, camera * renderer->shadow_camera_stride,
                             bytes_of(engine_render::ShadowCamera{view_proj}));
    }

    std::vector<std::uint8_t> finish(CommandEncoder& encoder) {
        submit(encoder);
        return read_texture(color);
    }
    Rgba at(const std::vector<std::uint8_t>& texels, std::uint32_t x, std::uint32_t y) const {
        return rhi_test::texel(texels, width, x, y);
    }

    std::uint32_t width = 0, height = 0;
    Texture color;
    TextureView depth;
};

}  // namespace resources_test
