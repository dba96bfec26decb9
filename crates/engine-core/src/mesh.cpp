/*
 * Builds the geometry of the built-in primitive meshes as vertex lists and 32-bit index lists.
 * Each vertex is built from a position, a normal and a UV pair. Each face or strip takes its base
 * index from the vertex count before it appends, so parts can be concatenated, and every triangle
 * winds counter-clockwise seen from the side its normal faces. Cone and cylinder close their ends
 * with `add_disc`. Round shapes share the angle formula `turn` and raise too-small segment counts
 * to a minimum.
 */
#include <cmath>

#include <glm/geometric.hpp>

#include "engine_core/assets.hpp"

namespace engine_core::assets {

namespace {

constexpr float TAU = 6.2831855f;
constexpr float PI = 3.1415927f;

// (i / n) * 2pi in f32, the angle formula shared by cone, cylinder and disc.
float turn(unsigned i, unsigned n) {
    return (static_cast<float>(i) / static_cast<float>(n)) * TAU;
}

// The index the next pushed vertex will get, taken before a face is appended.
std::uint32_t index_of(const std::vector<Vertex>& v) { return static_cast<std::uint32_t>(v.size()); }

}  // namespace

// One unit wide, spanning x -0.5 to 0.5 and y 0 to 1, facing +z. v runs downwards, so the top edge
// has v = 0.
MeshData MeshData::quad_upright() {
    MeshData m;
    const glm::vec3 n{0.0f, 0.0f, 1.0f};
    m.vertices = {
        {{-0.5f, 0.0f, 0.0f}, n, {0.0f, 1.0f}},
        {{0.5f, 0.0f, 0.0f}, n, {1.0f, 1.0f}},
        {{0.5f, 1.0f, 0.0f}, n, {1.0f, 0.0f}},
        {{-0.5f, 1.0f, 0.0f}, n, {0.0f, 0.0f}},
    };
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

// Example: size 2 spans -1 to 1 in x and z at y = 0, facing +y. The order 0, 2, 1 winds
// counter-clockwise seen from above.
MeshData MeshData::plane(float size) {
    MeshData m;
    const float h = size * 0.5f;
    const glm::vec3 n{0.0f, 1.0f, 0.0f};
    m.vertices = {
        {{-h, 0.0f, -h}, n, {0.0f, 0.0f}},
        {{h, 0.0f, -h}, n, {1.0f, 0.0f}},
        {{h, 0.0f, h}, n, {1.0f, 1.0f}},
        {{-h, 0.0f, h}, n, {0.0f, 1.0f}},
    };
    m.indices = {0, 2, 1, 0, 3, 2};
    return m;
}

MeshData MeshData::cube() {
    struct Face {
        glm::vec3 n, u, v;
    };
    // For each face, u × v equals n. That makes the triangles (0, 1, 2) and (0, 2, 3) wind
    // counter-clockwise around the normal.
    static const Face faces[6] = {
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},   {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    };
    MeshData m;
    m.vertices.reserve(24);
    m.indices.reserve(36);
    // Each face gets its own four vertices so that its normal stays flat: 6 × 4 = 24 vertices and
    // 6 × 6 = 36 indices.
    for (const Face& f : faces) {
        const std::uint32_t i = index_of(m.vertices);
        // The face centre lies half a unit out along the normal, so the cube spans -0.5 to 0.5.
        const glm::vec3 c = 0.5f * f.n;
        m.vertices.push_back({c - 0.5f * f.u - 0.5f * f.v, f.n, {0.0f, 1.0f}});
        m.vertices.push_back({c + 0.5f * f.u - 0.5f * f.v, f.n, {1.0f, 1.0f}});
        m.vertices.push_back({c + 0.5f * f.u + 0.5f * f.v, f.n, {1.0f, 0.0f}});
        m.vertices.push_back({c - 0.5f * f.u + 0.5f * f.v, f.n, {0.0f, 0.0f}});
        m.indices.insert(m.indices.end(), {i, i + 1, i + 2, i, i + 2, i + 3});
    }
    return m;
}

MeshData MeshData::sphere(unsigned rings, unsigned segments, float radius) {
    // Example: rings 1 becomes 2 and segments 2 becomes 3.
    const unsigned R = rings < 2 ? 2 : rings;
    const unsigned S = segments < 3 ? 3 : segments;
    MeshData m;
    m.vertices.reserve(static_cast<std::size_t>(R + 1) * (S + 1));
    m.indices.reserve(static_cast<std::size_t>(6) * R * S);
    // A grid of (R + 1) × (S + 1) vertices. The first and last columns share positions but get u 0
    // and 1, so the texture wraps without folding back.
    for (unsigned r = 0; r <= R; ++r) {
        // Theta runs from 0 at the +y pole to π at the -y pole.
        const float theta = (static_cast<float>(r) * PI) / static_cast<float>(R);
        for (unsigned s = 0; s <= S; ++s) {
            const float phi = (static_cast<float>(s) * TAU) / static_cast<float>(S);
            const glm::vec3 n{std::sin(theta) * std::cos(phi), std::cos(theta),
                              std::sin(theta) * std::sin(phi)};
            m.vertices.push_back({radius * n, n,
                                  {static_cast<float>(s) / static_cast<float>(S),
                                   static_cast<float>(r) / static_cast<float>(R)}});
        }
    }
    for (unsigned r = 0; r < R; ++r) {
        for (unsigned s = 0; s < S; ++s) {
            // `a` is row r, column s; adding S + 1 steps one row down. Example: S = 3 and cell (1,
            // 2) give a = 6 and the indices 6, 7, 10, 10, 7, 11.
            const std::uint32_t a = r * (S + 1) + s;
            m.indices.insert(m.indices.end(), {a, a + 1, a + S + 1, a + S + 1, a + 1, a + S + 2});
        }
    }
    return m;
}

MeshData MeshData::cone(unsigned segments, float radius, float height) {
    const unsigned n = segments < 3 ? 3 : segments;
    MeshData m;
    // Three vertices per side and n + 2 for the base disc give 4n + 2 vertices; the indices are 3n
    // for the sides and 3n for the base.
    m.vertices.reserve(4 * n + 2);
    m.indices.reserve(6 * n);
    const glm::vec3 apex{0.0f, height, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        const float a0 = turn(i, n);
        const float a1 = turn(i + 1, n);
        const glm::vec3 p0{radius * std::cos(a0), 0.0f, radius * std::sin(a0)};
        const glm::vec3 p1{radius * std::cos(a1), 0.0f, radius * std::sin(a1)};
        // One flat normal per side, across the triangle (p0, apex, p1) as it is wound. The apex is
        // repeated for each side so that each side keeps its own normal.
        const glm::vec3 normal = glm::normalize(glm::cross(apex - p0, p1 - p0));
        const std::uint32_t b = index_of(m.vertices);
        m.vertices.push_back({p0, normal, {0.0f, 1.0f}});
        m.vertices.push_back({p1, normal, {1.0f, 1.0f}});
        m.vertices.push_back({apex, normal, {0.5f, 0.0f}});
        m.indices.insert(m.indices.end(), {b, b + 2, b + 1});
    }
    add_disc(m.vertices, m.indices, n, false, radius, 0.0f);
    return m;
}

MeshData MeshData::cylinder(unsigned segments, float radius, float height) {
    const unsigned n = segments < 3 ? 3 : segments;
    MeshData m;
    // Four vertices per side plus two discs of n + 2 give 6n + 4 vertices; the indices are 6n for
    // the sides and 6n for the two discs.
    m.vertices.reserve(6 * n + 4);
    m.indices.reserve(12 * n);
    auto at = [&](float a, float y) { return glm::vec3{radius * std::cos(a), y, radius * std::sin(a)}; };
    // Radial normals at each edge make neighbouring sides share normals, so the side shades
    // smoothly.
    auto normal = [](float a) { return glm::vec3{std::cos(a), 0.0f, std::sin(a)}; };
    for (unsigned j = 0; j < n; ++j) {
        const float a0 = turn(j, n);
        const float a1 = turn(j + 1, n);
        const std::uint32_t i = index_of(m.vertices);
        m.vertices.push_back({at(a0, 0.0f), normal(a0), {0.0f, 1.0f}});
        m.vertices.push_back({at(a1, 0.0f), normal(a1), {1.0f, 1.0f}});
        m.vertices.push_back({at(a1, height), normal(a1), {1.0f, 0.0f}});
        m.vertices.push_back({at(a0, height), normal(a0), {0.0f, 0.0f}});
        m.indices.insert(m.indices.end(), {i, i + 2, i + 1, i, i + 3, i + 2});
    }
    // The top disc at `height` faces up; the bottom one at 0 faces down.
    add_disc(m.vertices, m.indices, n, true, radius, height);
    add_disc(m.vertices, m.indices, n, false, radius, 0.0f);
    return m;
}

void MeshData::add_disc(std::vector<Vertex>& vertices, std::vector<std::uint32_t>& indices,
                        unsigned segments, bool up, float radius, float y) {
    // A centre vertex, then n + 1 rim vertices, the last at angle 2π repeating the first position,
    // so fan triangle k uses rim k and k + 1 without wrapping the index.
    const std::uint32_t c = index_of(vertices);
    const unsigned n = segments;
    const glm::vec3 normal{0.0f, up ? 1.0f : -1.0f, 0.0f};
    vertices.push_back({{0.0f, y, 0.0f}, normal, {0.5f, 0.5f}});
    for (unsigned j = 0; j <= n; ++j) {
        const float t = turn(j, n);
        // The UVs map the disc onto the circle inscribed in the unit square.
        vertices.push_back({{radius * std::cos(t), y, radius * std::sin(t)},
                            normal,
                            {0.5f + 0.5f * std::cos(t), 0.5f + 0.5f * std::sin(t)}});
    }
    for (unsigned k = 0; k < n; ++k) {
        // Example: n = 3 facing up gives (c, c+2, c+1), (c, c+3, c+2), (c, c+4, c+3). The reversed
        // order for a downward disc keeps the winding counter-clockwise seen from below.
        if (up)
            indices.insert(indices.end(), {c, c + k + 2, c + k + 1});
        else
            indices.insert(indices.end(), {c, c + k + 1, c + k + 2});
    }
}

}  // namespace engine_core::assets
