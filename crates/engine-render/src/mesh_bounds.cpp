#include "mesh_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/geometric.hpp>

namespace engine_render::gpu_assets {

namespace {

constexpr float LARGEST = 3.4028235e38f;

// The running test of one box side: positions on its plane, in vertex order,
// decide whether they span a plane rather than a point or a line.
struct Side {
    int axis = 0;
    float plane = 0.0f;
    int seen = 0;
    glm::vec3 p0{0.0f};
    bool have_edge = false;
    glm::vec3 edge{0.0f};
    // Positions seen before the edge was found; they are all within tolerance
    // of p0 but may still leave the line once the edge is known.
    std::vector<glm::vec3> before_edge;
    bool flat = false;

    bool off_line(const glm::vec3& r, float eps2) const {
        glm::vec3 c = glm::cross(edge, r - p0);
        return glm::dot(c, c) > eps2;
    }

    void add(const glm::vec3& p, float eps2) {
        ++seen;
        if (seen == 1) {
            p0 = p;
            return;
        }
        if (!have_edge) {
            glm::vec3 d = p - p0;
            if (glm::dot(d, d) > eps2) {
                have_edge = true;
                edge = d;
                for (const glm::vec3& r : before_edge)
                    if (off_line(r, eps2)) flat = true;
                before_edge.clear();
                before_edge.shrink_to_fit();
            } else {
                before_edge.push_back(p);
            }
            return;
        }
        if (off_line(p, eps2)) flat = true;
    }
};

}  // namespace

MeshBounds compute_mesh_bounds(std::span<const engine_core::assets::Vertex> vertices) {
    MeshBounds b;
    if (vertices.empty()) return b;

    glm::vec3 lo(LARGEST), hi(-LARGEST);
    for (const auto& v : vertices) {
        // The running bounds are never NaN, so a NaN coordinate fails both
        // comparisons and loses, as with fmin/fmax.
        for (int a = 0; a < 3; ++a) {
            const float c = v.position[a];
            if (c < lo[a]) lo[a] = c;
            if (c > hi[a]) hi[a] = c;
        }
    }
    b.aabb_min = lo;
    b.aabb_max = hi;
    b.center = (lo + hi) * 0.5f;

    const float eps = std::max(glm::length(hi - lo), 1.0f) * 0.0001f;
    const float eps2 = eps * eps;

    std::array<Side, 6> sides;
    for (int s = 0; s < 6; ++s) {
        sides[s].axis = s / 2;
        sides[s].plane = (s % 2 == 0 ? lo : hi)[s / 2];
    }

    float radius = 0.0f;
    for (const auto& v : vertices) {
        const glm::vec3& p = v.position;
        const float d = glm::length(p - b.center);
        if (d > radius) radius = d;  // a NaN distance is ignored
        for (Side& side : sides) {
            if (side.flat) continue;
            if (std::fabs(p[side.axis] - side.plane) < eps) side.add(p, eps2);
        }
    }
    b.radius = radius;
    for (int s = 0; s < 6; ++s) b.flat_faces[s] = sides[s].flat;
    return b;
}

}  // namespace engine_render::gpu_assets
