// The frame's cameras (sun cascades, mono and two-eye scene cameras, 2-D
// cameras) and the 3-D scene of one camera inside an open pass.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "engine_core/log.hpp"
#include "engine_render/frame_cameras.hpp"
#include "engine_render/matrices.hpp"
#include "engine_render/renderer.hpp"
#include "frame_support.hpp"

namespace engine_render {

using engine_core::draw::Camera3D;

glm::vec3 quantised_sun_direction(const glm::vec3& d) {
    // std::round takes halves away from zero.
    const glm::vec3 steps(std::round(200.0f * d.x), std::round(200.0f * d.y), std::round(200.0f * d.z));
    return unit(steps / 200.0f);
}

glm::vec3 sun_up_axis(const glm::vec3& q) {
    // A look-at along the up axis has no side vector.
    return std::fabs(q.y) > 0.99f ? glm::vec3(0.0f, 0.0f, 1.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
}

SunCascades sun_cascades(const glm::vec3& eye, const glm::vec3& light_direction) {
    SunCascades cascades;
    cascades.fill(glm::mat4(1.0f));
    const glm::vec3 d = unit(light_direction);
    if (d == glm::vec3(0.0f)) return cascades;
    const glm::vec3 q = quantised_sun_direction(d);
    const glm::vec3 up = sun_up_axis(q);
    for (std::size_t c = 0; c < sun_cascade_count; ++c) {
        const float h = sun_cascade_half_extents[c];
        const glm::vec3 p = eye - q * (2.0f * h);
        const glm::mat4 view = look_at(p, eye, up);
        const float t = 2.0f * h / sun_shadow_map_size;
        const glm::vec4 ce = view * glm::vec4(eye, 1.0f);
        const glm::vec3 o(std::round(ce.x / t) * t - ce.x, std::round(ce.y / t) * t - ce.y,
                          std::round(ce.z / t) * t - ce.z);
        const glm::mat4 proj = orthographic(-h, h, -h, h, 0.1f, 4.0f * h);
        cascades[c] = proj * glm::translate(glm::mat4(1.0f), o) * view;
    }
    return cascades;
}

float surface_aspect(float width, float height) { return width / std::max(height, 1.0f); }

glm::mat4 camera2d_matrix(const glm::vec3& camera2d, float aspect) {
    const float hh = camera2d.z / 2.0f;
    const float hw = aspect * hh;
    return orthographic(camera2d.x - hw, camera2d.x + hw, camera2d.y - hh, camera2d.y + hh, -1.0f, 1.0f);
}

glm::mat4 ui_camera_matrix(float width, float height) { return orthographic(0.0f, width, height, 0.0f, -1.0f, 1.0f); }

bool two_eye_on(const glm::vec3& binocular) {
    // Written so that a NaN separation or strength compares false.
    return std::fabs(binocular.x) > 0.0001f && binocular.z > 0.002f;
}

namespace {
// max(fixation, 0.05), with a NaN fixation taken as 0.05 so that it cannot
// spoil both eye cameras.
float fixation_distance(float fixation) { return std::max(0.05f, fixation); }
}  // namespace

TwoEyeView two_eye_view(const Camera3D& camera, const glm::vec3& binocular) {
    TwoEyeView v;
    v.fixation = fixation_distance(binocular.y);
    v.half = binocular.x * 0.5f;
    v.angle = std::atan(v.half / v.fixation);
    v.forward = unit(camera.target - camera.eye);
    v.right = unit(glm::cross(v.forward, camera.up));
    v.left_eye = camera.eye - v.right * v.half;
    v.right_eye = camera.eye + v.right * v.half;
    v.fixation_point = camera.eye + v.forward * v.fixation;
    return v;
}

Params two_eye_params(const Camera3D& camera, const glm::vec3& binocular, float height) {
    Params p;
    p.fixation = fixation_distance(binocular.y);
    p.ghost = std::min(binocular.z, 1.0f) * 0.5f;
    p.near = camera.near;
    p.f_px = 0.5f * height / std::tan(camera.fovy / 2.0f);
    p.sep = binocular.x;
    p.tol_lo = 5.0f;
    p.tol_hi = 16.0f;
    p.dominant = 0.0f;  // the left eye leads in every frame
    return p;
}

FrameCameras frame_cameras(const Camera3D& camera, const glm::vec3& binocular, float width, float height) {
    FrameCameras c;
    const float aspect = surface_aspect(width, height);
    const glm::mat4 proj = perspective_reversed(camera.fovy, aspect, camera.near);
    const glm::mat4 center_vp = proj * look_at(camera.eye, camera.target, camera.up);
    c.two_eye = two_eye_on(binocular);
    if (!c.two_eye) {
        c.cull_view_proj = center_vp;
        c.first = {camera, center_vp};
        return c;
    }
    const TwoEyeView v = two_eye_view(camera, binocular);
    auto eye_camera = [&](const glm::vec3& position) {
        Camera3D record = camera;
        record.eye = position;
        record.target = v.fixation_point;
        return SceneCamera{record, proj * look_at(position, v.fixation_point, camera.up)};
    };
    c.first = eye_camera(v.left_eye);
    c.right = eye_camera(v.right_eye);
    c.center = {camera, center_vp};
    // One plan serves both eyes: cull with the centre camera widened by
    // what each eye turns inwards.
    c.cull_view_proj = perspective_reversed(camera.fovy + 2.0f * v.angle, aspect, camera.near) *
                       look_at(camera.eye, camera.target, camera.up);
    c.params = two_eye_params(camera, binocular, height);
    return c;
}

namespace detail {

const engine_rhi::BindGroup& texture_bind_group(const gpu_assets::GpuAssets& assets, TextureId id) {
    if (id < assets.textures.size() && assets.textures[id]) return assets.textures[id]->bind_group;
    if (!assets.textures.empty() && assets.textures[0]) return assets.textures[0]->bind_group;
    // The asset store fills slot 0 at creation and never frees it; without
    // it nothing textured can be drawn.
    constexpr const char* message = "la textura blanca siempre existe";
    auto log = engine_core::log::get("engine_render");
    if (log->should_log(spdlog::level::err)) {
        log->error("{}", message);
        log->flush();
    } else {
        std::fprintf(stderr, "%s\n", message);
    }
    std::abort();
}

}  // namespace detail

namespace {

// One mesh list: its pipeline and shared groups once, then per batch the
// texture and the mesh buffers.
void draw_batches(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuAssets& assets,
                  std::span<const Batch> batches, const engine_rhi::RenderPipeline& pipeline,
                  const engine_rhi::BindGroup& scene_bind, const engine_rhi::BindGroup& shadow_bind,
                  const engine_rhi::Buffer& instances, RenderStats& stats) {
    if (batches.empty()) return;
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, scene_bind);
    pass.set_bind_group(2, shadow_bind);
    pass.set_vertex_buffer(1, instances);
    for (const Batch& b : batches) {
        const gpu_assets::GpuMesh* mesh = detail::find_mesh(assets, b.mesh);
        if (!mesh) continue;
        pass.set_bind_group(1, detail::texture_bind_group(assets, b.texture));
        detail::draw_mesh_instances(pass, *mesh, b.first, b.count, stats);
    }
}

// A particle or fire draw of instances [first, end).
void draw_billboards(engine_rhi::RenderPassEncoder& pass, const engine_rhi::RenderPipeline& pipeline,
                     const engine_rhi::BindGroup& scene_bind, const engine_rhi::Buffer& instances,
                     std::uint32_t first, std::uint32_t end, RenderStats& stats) {
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, scene_bind);
    pass.set_vertex_buffer(0, instances);
    pass.draw(6, end - first, 0, first);
    stats.draw_calls += 1;
    stats.triangles += 2ull * (end - first);
}

}  // namespace

void Renderer::draw_scene_3d(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuAssets& assets,
                             const FramePlan& frame_plan, const engine_rhi::BindGroup& scene_bind,
                             const engine_rhi::BindGroup& face_bind, RenderStats& frame_stats) const {
    // The four mesh lists: opaque, cutout, decal, blended.
    draw_batches(pass, assets, frame_plan.opaque, mesh_pipeline, scene_bind, shadow_bind, mesh_instances.buffer,
                 frame_stats);
    draw_batches(pass, assets, frame_plan.cutout, mesh_cutout_pipeline, scene_bind, shadow_bind,
                 mesh_instances.buffer, frame_stats);
    draw_batches(pass, assets, frame_plan.decal, mesh_decal_pipeline, scene_bind, shadow_bind, mesh_instances.buffer,
                 frame_stats);
    draw_batches(pass, assets, frame_plan.blend, mesh_blend_pipeline, scene_bind, shadow_bind, mesh_instances.buffer,
                 frame_stats);
    // Particles: the alpha-blended range first, then the additive one.
    if (particle_alpha_count > 0)
        draw_billboards(pass, particle_alpha_pipeline, scene_bind, particle_instances.buffer, 0, particle_alpha_count,
                        frame_stats);
    if (particle_alpha_count < particle_count)
        draw_billboards(pass, particle_add_pipeline, scene_bind, particle_instances.buffer, particle_alpha_count,
                        particle_count, frame_stats);
    // Fire.
    if (fire_count > 0)
        draw_billboards(pass, fire_pipeline, scene_bind, fire_instances.buffer, 0, fire_count, frame_stats);
    // The face list, seen through the face camera.
    draw_batches(pass, assets, frame_plan.face, mesh_blend_pipeline, face_bind, shadow_bind, mesh_instances.buffer,
                 frame_stats);
}

}  // namespace engine_render
