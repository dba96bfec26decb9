#pragma once

#include <array>
#include <span>

#include <glm/vec3.hpp>

#include "engine_core/assets.hpp"

namespace engine_render::gpu_assets {

// What the renderer keeps of a mesh's geometry once its buffers exist.
struct MeshBounds {
    glm::vec3 center{0.0f};
    float radius = 0.0f;
    glm::vec3 aabb_min{0.0f};
    glm::vec3 aabb_max{0.0f};
    // x-min, x-max, y-min, y-max, z-min, z-max: at least three vertices on
    // that plane of the box, not all on one line.
    std::array<bool, 6> flat_faces{};
};

// Box, centre, radius and flat-face flags, all in f32. A NaN coordinate never
// moves the box; every vertex counts, referenced by an index or not.
MeshBounds compute_mesh_bounds(std::span<const engine_core::assets::Vertex> vertices);

}  // namespace engine_render::gpu_assets
