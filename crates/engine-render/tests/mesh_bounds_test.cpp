#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/assets.hpp"
#include "mesh_bounds.hpp"
#include "mesh_indices.hpp"

using engine_core::assets::MeshData;
using engine_core::assets::Vertex;
using engine_render::gpu_assets::compute_mesh_bounds;
using engine_render::gpu_assets::whole_valid_triangles;

namespace {

std::vector<Vertex> at(std::initializer_list<glm::vec3> positions) {
    std::vector<Vertex> v;
    for (const auto& p : positions) v.push_back(Vertex{p, {0, 1, 0}, {0, 0}});
    return v;
}

using Flags = std::array<bool, 6>;  // x-min, x-max, y-min, y-max, z-min, z-max
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

struct Case {
    std::string name;
    std::vector<Vertex> vertices;
    glm::vec3 min, max, center;
    float radius;
    Flags flat;
};

}  // namespace

TEST(MeshBounds, BoxCentreRadiusAndFlatFaces) {
    const Case cases[] = {
        {"empty", {}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0f, {}},
        {"one vertex", at({{1, 2, 3}}), {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 0.0f, {}},
        {"unit cube", MeshData::cube().vertices, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, {0, 0, 0},
         std::sqrt(0.75f), {true, true, true, true, true, true}},
        // Two vertices on each x and z plane, four on y = 0.
        {"flat square", MeshData::plane(1.0f).vertices, {-0.5f, 0, -0.5f}, {0.5f, 0, 0.5f}, {0, 0, 0},
         std::sqrt(0.5f), {false, false, true, true, false, false}},
        // Three on y = 0, all on the x axis: a line, not a face.
        {"collinear on a plane", at({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 1}}), {0, 0, 0}, {2, 1, 1},
         {1, 0.5f, 0.5f}, std::sqrt(1.5f), {false, false, false, false, false, false}},
        // Three on y = 0 closer together than the tolerance: a point.
        {"clustered on a plane", at({{0, 0, 0}, {0.00001f, 0, 0.00002f}, {0.00002f, 0, 0}, {1, 1, 1}}),
         {0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, std::sqrt(0.75f), {false, false, false, false, false, false}},
        // Spread wide enough, three on y = 0 make a face; x = 0 and z = 0
        // hold two of them each.
        {"spread on a plane", at({{0, 0, 0}, {0.02f, 0, 0}, {0, 0, 0.02f}, {1, 1, 1}}), {0, 0, 0}, {1, 1, 1},
         {0.5f, 0.5f, 0.5f}, std::sqrt(0.75f), {false, false, true, false, false, false}},
        // Diagonal 1000: tolerance 0.1. Within it on x = 0, beyond it on x = 480.
        {"large box",
         at({{0, 0, 0}, {480, 600, 640}, {0.09f, 600, 0}, {0.05f, 0, 640}, {479.85f, 0, 0}, {479.85f, 600, 0}}),
         {0, 0, 0}, {480, 600, 640}, {240, 300, 320}, 500.0f, {true, false, true, true, true, false}},
        // Diagonal below 1: tolerance 0.0001.
        {"small box",
         at({{0, 0, 0}, {0.1f, 0.1f, 0.1f}, {0.00009f, 0.1f, 0}, {0.00009f, 0, 0.1f}, {0.09985f, 0, 0},
             {0.09985f, 0.1f, 0}}),
         {0, 0, 0}, {0.1f, 0.1f, 0.1f}, {0.05f, 0.05f, 0.05f}, std::sqrt(0.0075f),
         {true, false, true, true, true, false}},
        // A point within tolerance of the first one, seen before the edge is
        // found, still lies off the edge's line.
        {"near point before the edge", at({{0, 0, 0}, {0, 0, 0.0005f}, {10, 0, 0}, {0, 1, 0}}), {0, 0, 0},
         {10, 1, 0.0005f}, {5, 0.5f, 0.00025f}, std::sqrt(25.25f), {false, false, true, false, true, true}},
        {"NaN coordinate", at({{0, 0, 0}, {1, 1, 1}, {NaN, 5, 0}}), {0, 0, 0}, {1, 5, 1}, {0.5f, 2.5f, 0.5f},
         std::sqrt(6.75f), {false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = compute_mesh_bounds(c.vertices);
        for (int a = 0; a < 3; ++a) {
            EXPECT_FLOAT_EQ(b.aabb_min[a], c.min[a]) << "axis " << a;
            EXPECT_FLOAT_EQ(b.aabb_max[a], c.max[a]) << "axis " << a;
            EXPECT_FLOAT_EQ(b.center[a], c.center[a]) << "axis " << a;
        }
        EXPECT_FLOAT_EQ(b.radius, c.radius);
        EXPECT_EQ(b.flat_faces, c.flat);
    }
}

TEST(MeshBounds, OnlyNaNCoordinatesLeaveTheStartingBox) {
    // Nothing can move an axis whose every coordinate is NaN; the centre and
    // radius stay finite all the same.
    auto b = compute_mesh_bounds(at({{NaN, 0, 0}, {NaN, 1, 2}}));
    EXPECT_EQ(b.aabb_min.x, 3.4028235e38f);
    EXPECT_EQ(b.aabb_max.x, -3.4028235e38f);
    EXPECT_EQ(b.center.x, 0.0f);
    EXPECT_FLOAT_EQ(b.aabb_max.z, 2.0f);
    EXPECT_FALSE(std::isnan(b.radius));
}

TEST(MeshIndices, WholeValidTrianglesOnly) {
    struct IndexCase {
        const char* name;
        std::vector<std::uint32_t> indices;
        std::size_t vertex_count;
        std::optional<std::vector<std::uint32_t>> want;
    };
    const IndexCase cases[] = {
        {"valid list is kept as is", {0, 1, 2, 2, 1, 3}, 4, std::nullopt},
        {"empty list", {}, 0, std::nullopt},
        {"trailing partial triangle", {0, 1, 2, 3, 1}, 4, std::vector<std::uint32_t>{0, 1, 2}},
        {"index past the last vertex", {0, 1, 2, 1, 4, 3, 3, 2, 1}, 4, std::vector<std::uint32_t>{0, 1, 2, 3, 2, 1}},
        {"no vertices at all", {0, 0, 0}, 0, std::vector<std::uint32_t>{}},
        {"largest index value", {0, 1, 0xffffffffu}, 3, std::vector<std::uint32_t>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole_valid_triangles(c.indices, c.vertex_count), c.want);
    }
}
