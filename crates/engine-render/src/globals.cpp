// The scene uniform block: built on the CPU from the render list and the
// frame's cameras, then written into one of the three "globals" buffers.

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "engine_render/frame_cameras.hpp"
#include "engine_render/frame_layout.hpp"
#include "engine_render/matrices.hpp"
#include "engine_render/renderer.hpp"

namespace engine_render {

namespace {

constexpr float kFaceNear = 0.1f;

// max(v, floor), with a value that is not a number taken as the floor.
float at_least(float v, float floor) { return std::isnan(v) ? floor : std::max(v, floor); }

}  // namespace

Globals build_globals(const CameraRecord& camera, const engine_core::draw::RenderList& list,
                      const glm::mat4& view_proj, const SunCascades& cascades,
                      std::span<const engine_core::draw::PointLight> lights) {
    Globals g{};
    // Matrices and cascade extents.
    g.view_proj = view_proj;
    static_assert(sun_cascade_count == 2, "sun_extents holds two half-sides");
    g.sun_view_proj[0] = cascades[0];
    g.sun_view_proj[1] = cascades[1];
    g.sun_extents = {sun_cascade_half_extents[0], sun_cascade_half_extents[1], 0.0f, 0.0f};
    // The eye.
    g.camera_pos = {camera.eye, 0.0f};
    // The sun direction, zero when it has no usable length.
    g.light_dir = {unit(list.light.dir), 0.0f};
    // Sun colour with the ambient level; fog colour with its density.
    g.light_color = {glm::vec3(list.light.color), list.light.ambient};
    g.fog_color = {glm::vec3(list.fog.color), list.fog.density};
    // The camera's right and up vectors, for billboards.
    const glm::vec3 forward = unit(camera.target - camera.eye);
    const glm::vec3 right = unit(glm::cross(forward, camera.up));
    g.cam_right = {right, 0.0f};
    g.cam_up = {glm::cross(right, forward), 0.0f};
    // Time and light count (more than the maximum is a caller error; never read past the array).
    const std::size_t count = std::min(lights.size(), max_point_lights);
    g.time = {list.time, static_cast<float>(count), 0.0f, 0.0f};
    // Point lights; the first ones own a shadow slot whether or not it is rendered.
    for (std::size_t i = 0; i < max_point_lights; ++i) {
        GpuPointLight& out = g.lights[i];
        if (i < count) {
            const auto& l = lights[i];
            out.pos_radius = {l.pos, at_least(l.radius, 0.2f)};
            out.color_intensity = {glm::vec3(l.color), l.intensity};
            out.shadow = {i < point_shadow_slots ? static_cast<float>(i) : -1.0f, kFaceNear, 0.0f, 0.0f};
        } else {
            out = GpuPointLight{};
            out.shadow = {-1.0f, kFaceNear, 0.0f, 0.0f};
        }
    }
    // The block's single-light fields repeat light 0; the shaders light from
    // the array above.
    if (count > 0) {
        const auto& l0 = lights[0];
        g.point_pos = {l0.pos, at_least(l0.radius, 0.001f)};
        g.point_color = {glm::vec3(l0.color), l0.intensity};
    } else {
        g.point_pos = {0.0f, 0.0f, 0.0f, 8.0f};
        g.point_color = {1.0f, 0.6f, 0.2f, 0.0f};
    }
    return g;
}

void Renderer::upload_globals_to(const engine_rhi::Gpu& gpu, const engine_rhi::Buffer& target,
                                 const CameraRecord& camera, const engine_core::draw::RenderList& list,
                                 const glm::mat4& view_proj, const SunCascades& cascades,
                                 std::span<const engine_core::draw::PointLight> lights) const {
    const Globals g = build_globals(camera, list, view_proj, cascades, lights);
    gpu.queue.write_buffer(target, 0, engine_rhi::bytes_of(g));
}

}  // namespace engine_render
