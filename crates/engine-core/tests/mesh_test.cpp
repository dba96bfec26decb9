/*
 * Checks the MeshData generators: vertex and index counts, index bounds, winding against vertex
 * normals, unit normals, and chosen positions, uvs and normals. Counts are listed per shape, so a
 * change in tessellation shows up as a count mismatch before any geometry check runs.
 */
#include <functional>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_core/assets.hpp"

using engine_core::assets::MeshData;

namespace {

// A generator paired with the counts it must produce; make builds a fresh mesh each time it is
// called.
struct Named {
    const char* name;
    std::function<MeshData()> make;
    std::size_t vertices;
    std::size_t indices;
};

// Every triangle whose geometric normal is defined must face the way its
// vertex normals point.
void expect_consistent_winding(const MeshData& m, const char* name) {
    // ASSERT returns from this helper at the first bad count or index, before that index is used
    // to read vertices.
    ASSERT_EQ(m.indices.size() % 3, 0u) << name;
    for (std::size_t t = 0; t < m.indices.size(); t += 3) {
        for (int k = 0; k < 3; ++k) ASSERT_LT(m.indices[t + k], m.vertices.size()) << name;
        const auto& a = m.vertices[m.indices[t]];
        const auto& b = m.vertices[m.indices[t + 1]];
        const auto& c = m.vertices[m.indices[t + 2]];
        // The cross product of the edges from a gives the face normal, which points to the side
        // from which a, b, c appear counter-clockwise.
        glm::vec3 g = glm::cross(b.position - a.position, c.position - a.position);
        if (glm::length(g) < 1e-6f) continue;  // degenerate pole triangles
        // The sum of the vertex normals marks the side the face should show; a positive dot
        // product means the winding agrees.
        glm::vec3 n = a.normal + b.normal + c.normal;
        EXPECT_GT(glm::dot(g, n), 0.0f) << name << " triangle " << t / 3;
    }
}

}  // namespace

TEST(MeshData, GeneratorCountsAndWinding) {
    // sphere(a, b) gives (a+1)(b+1) vertices and 6ab indices, and 1×2 is raised to 2×3: 3×4 = 12
    // and 36. Cones give 4n+2 vertices and 6n indices; cylinders give 6n+4 and 12n. Fewer than 3
    // segments count as 3, so cone(0) and cone(2) give 14 and 18, and cylinder(1) gives 22 and 36.
    const Named shapes[] = {
        {"quad_upright", [] { return MeshData::quad_upright(); }, 4, 6},
        {"plane", [] { return MeshData::plane(1.0f); }, 4, 6},
        {"cube", [] { return MeshData::cube(); }, 24, 36},
        {"sphere 16x24", [] { return MeshData::sphere(16, 24, 0.5f); }, 17 * 25, 6 * 16 * 24},
        {"sphere 1x2 clamps to 2x3", [] { return MeshData::sphere(1, 2, 1.0f); }, 12, 36},
        {"cone 16", [] { return MeshData::cone(16, 0.5f, 1.0f); }, 66, 96},
        {"pyramid", [] { return MeshData::cone(4, 0.5f, 1.0f); }, 18, 24},
        {"cone 0 segments", [] { return MeshData::cone(0, 0.5f, 1.0f); }, 14, 18},
        {"cone 2 segments", [] { return MeshData::cone(2, 0.5f, 1.0f); }, 14, 18},
        {"cylinder 16", [] { return MeshData::cylinder(16, 0.5f, 1.0f); }, 100, 192},
        {"cylinder 1 segment", [] { return MeshData::cylinder(1, 0.5f, 1.0f); }, 22, 36},
    };
    for (const Named& s : shapes) {
        MeshData m = s.make();
        EXPECT_EQ(m.vertices.size(), s.vertices) << s.name;
        EXPECT_EQ(m.indices.size(), s.indices) << s.name;
        expect_consistent_winding(m, s.name);
        // Every vertex normal, including those at seams and poles, must have unit length within
        // 1e-5.
        for (const auto& v : m.vertices) EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-5f) << s.name;
    }
}

// With 24 vertices over six faces, four per face, vertex 20 begins the sixth face.
TEST(MeshData, CubeFirstFaceIsPlusZ) {
    MeshData m = MeshData::cube();
    EXPECT_EQ(m.vertices[0].position, glm::vec3(-0.5f, -0.5f, 0.5f));
    // The lower-left corner of the first face has v = 1, so v grows as y falls.
    EXPECT_EQ(m.vertices[0].uv, glm::vec2(0.0f, 1.0f));
    EXPECT_EQ(m.vertices[0].normal, glm::vec3(0.0f, 0.0f, 1.0f));
    EXPECT_EQ(m.vertices[2].position, glm::vec3(0.5f, 0.5f, 0.5f));
    // the bottom face's first vertex: n = -Y, u = +X, v = +Z
    EXPECT_EQ(m.vertices[20].position, glm::vec3(-0.5f, -0.5f, -0.5f));
}

TEST(MeshData, PlaneSpansItsSize) {
    // plane(size) spans ±size/2 in x and z at y = 0, so size 2 puts the corners at ±1.
    MeshData m = MeshData::plane(2.0f);
    EXPECT_EQ(m.vertices[0].position, glm::vec3(-1.0f, 0.0f, -1.0f));
    EXPECT_EQ(m.vertices[2].position, glm::vec3(1.0f, 0.0f, 1.0f));
    // Two triangles sharing the 0–2 diagonal, ordered to agree with the vertex normals as the
    // winding check requires.
    EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 2, 1, 0, 3, 2}));
}

TEST(MeshData, SphereSeamAndPoles) {
    MeshData m = MeshData::sphere(4, 6, 2.0f);
    EXPECT_NEAR(m.vertices[0].position.y, 2.0f, 1e-6f);        // top pole
    EXPECT_NEAR(m.vertices.back().position.y, -2.0f, 1e-6f);   // bottom pole
    // first and last vertex of a ring coincide; uv runs 0..1
    const auto& first = m.vertices[2 * 7];
    const auto& last = m.vertices[2 * 7 + 6];
    EXPECT_NEAR(glm::distance(first.position, last.position), 0.0f, 1e-5f);
    EXPECT_EQ(first.uv, glm::vec2(0.0f, 0.5f));
    EXPECT_EQ(last.uv, glm::vec2(1.0f, 0.5f));
    // the first segment turns from +X towards +Z
    EXPECT_GT(m.vertices[2 * 7 + 1].position.z, 0.0f);
}

TEST(MeshData, ConeSidesAreFlatAndCylinderSidesSmooth) {
    MeshData cone = MeshData::cone(4, 0.5f, 1.0f);
    // With 4 segments vertex 2 is the apex; sharing vertex 0's normal shows each side face is
    // shaded flat.
    EXPECT_EQ(cone.vertices[2].position, glm::vec3(0.0f, 1.0f, 0.0f));  // apex
    EXPECT_EQ(cone.vertices[0].normal, cone.vertices[2].normal);
    EXPECT_EQ(cone.vertices[2].uv, glm::vec2(0.5f, 0.0f));
    MeshData cyl = MeshData::cylinder(8, 1.0f, 2.0f);
    // Side vertex 0 sits at angle 0, so its smooth normal points straight out along +X; vertex 3
    // is at the full height of 2.
    EXPECT_EQ(cyl.vertices[0].normal, glm::vec3(1.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(cyl.vertices[3].position.y, 2.0f);
}

TEST(MeshData, AddDiscAppendsWithoutMinimum) {
    std::vector<engine_core::assets::Vertex> v(5);
    std::vector<std::uint32_t> idx{9, 9, 9};
    // Two segments, facing up, radius 1, at height 3, as the positions below show. With no
    // minimum, it appends a centre plus 3 rim vertices and 2 triangles, offset by the 5 vertices
    // already present.
    MeshData::add_disc(v, idx, 2, true, 1.0f, 3.0f);
    ASSERT_EQ(v.size(), 5u + 4u);
    ASSERT_EQ(idx.size(), 3u + 6u);
    EXPECT_EQ(v[5].position, glm::vec3(0.0f, 3.0f, 0.0f));
    EXPECT_EQ(v[5].uv, glm::vec2(0.5f, 0.5f));
    EXPECT_EQ(v[6].position, glm::vec3(1.0f, 3.0f, 0.0f));
    EXPECT_EQ(v[6].uv, glm::vec2(1.0f, 0.5f));
    EXPECT_NEAR(glm::distance(v[6].position, v[8].position), 0.0f, 1e-5f);  // rim closes
    // The upward disc lists the centre 5 and then the rim in descending order, 7 and then 6.
    EXPECT_EQ((std::vector<std::uint32_t>(idx.begin() + 3, idx.begin() + 6)), (std::vector<std::uint32_t>{5, 7, 6}));
    MeshData::add_disc(v, idx, 3, false, 1.0f, 0.0f);
    EXPECT_EQ(v.back().normal, glm::vec3(0.0f, -1.0f, 0.0f));
    // The downward disc with 3 segments starts at vertex 9 and lists its rim in ascending order
    // (12, 13), which reverses the winding to match the −Y normal.
    EXPECT_EQ((std::vector<std::uint32_t>(idx.end() - 3, idx.end())), (std::vector<std::uint32_t>{9, 12, 13}));
}
