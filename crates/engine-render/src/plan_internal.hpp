#pragma once

// Helpers shared by the camera half and the shadow half of mesh planning.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine_core/draw.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/plan.hpp"

namespace engine_render::plan_detail {

// The mesh slot of `id`, or null when the id is out of range or the slot is empty.
inline const gpu_assets::GpuMesh* mesh_slot(const gpu_assets::GpuAssets& assets, MeshId id) {
    if (id >= assets.meshes.size() || !assets.meshes[id]) return nullptr;
    return &*assets.meshes[id];
}

// max(a, b) where a NaN operand is skipped (NaN only when both are NaN).
inline float max_skip_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// The largest length of the three axis columns of a model matrix.
inline float max_axis_scale(const glm::mat4& m) {
    return max_skip_nan(max_skip_nan(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1]))),
                        glm::length(glm::vec3(m[2])));
}

// Whether two spheres touch or overlap: (r1 + r2)^2 >= |c1 - c2|^2.
inline bool spheres_meet(const glm::vec3& c1, float r1, const glm::vec3& c2, float r2) {
    const glm::vec3 d = c1 - c2;
    const float reach = r1 + r2;
    return reach * reach >= glm::dot(d, d);
}

// Appends to `out` the entries of `indices` whose sphere lies inside `frustum`.
inline void filter_inside(const Frustum& frustum, std::span<const Sphere> spheres, std::span<const std::size_t> indices,
                          std::vector<std::size_t>& out) {
    out.clear();
    for (const std::size_t i : indices)
        if (sphere_inside(frustum, spheres[i])) out.push_back(i);
}

// The temporary mesh draw of a 3-D sprite turned by `angle` about +Y.
inline engine_core::draw::MeshDraw sprite_quad_draw(const engine_core::draw::Sprite3D& sprite, float angle,
                                                    MeshId quad_mesh) {
    engine_core::draw::MeshDraw draw;
    draw.model = sprite_quad_model(sprite.pos, angle, sprite.w, sprite.h);
    draw.color = sprite.color;
    draw.mesh = quad_mesh;
    draw.texture = sprite.texture;
    draw.cutout = true;
    draw.normal_up = true;
    return draw;
}

}  // namespace engine_render::plan_detail
