/*
 * Tests CoplanarSearch on a GPU device. Draws of a cube, a floor plane and a pyramid lying on its
 * side are placed so that their flat faces coincide, nearly coincide or miss. The pairs found are
 * compared with expected CoplanarPair values: two draw indices, the plane coordinate and the axis
 * (0 x, 1 y, 2 z). Further tests check the cap on the number of pairs and their row order, and the
 * overlay text that describe builds from a pair.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "engine_render/coplanar.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"
#include "render_support.hpp"

using engine_core::assets::MeshData;
using engine_core::assets::MeshId;
using engine_core::assets::Vertex;
using engine_core::draw::MeshDraw;
using engine_core::draw::RenderList;
using engine_render::CoplanarPair;
using engine_render::CoplanarSearch;
using engine_render::gpu_assets::GpuAssets;

namespace {

// A square pyramid lying on its side: the base square is the only flat face,
// on the box's x- side (x = 0, y and z in 0..1); the apex is at x = 1.
MeshData pyramid_x() {
    // Vertices 0 to 3 are the base square at x = 0 and vertex 4 is the apex. The first two
    // triangles form the base and the other four the sides.
    MeshData m;
    const glm::vec3 p[5] = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0.5f, 0.5f}};
    for (const auto& v : p) m.vertices.push_back(Vertex{v, {1, 0, 0}, {0, 0}});
    m.indices = {0, 1, 2, 0, 2, 3, 0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
    return m;
}

using render_test::mesh_draw;

glm::mat4 at(float x, float y, float z) { return render_test::at({x, y, z}); }

class CoplanarTest : public rhi_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        assets.emplace(device(), queue());
        cube = assets->create_mesh(MeshData::cube());
        floor = assets->create_mesh(MeshData::plane(2.0f));
        pyramid = assets->create_mesh(pyramid_x());
    }
    void TearDown() override {
        // The assets are released first, then the device finishes its queued work, both before the
        // base fixture's own teardown.
        assets.reset();
        device().poll(engine_rhi::Maintain::Wait);
        GpuTest::TearDown();
    }
    // One search for every case of a test: each must find its own list's
    // pairs, whatever the search held before.
    std::vector<CoplanarPair> pairs(const std::vector<MeshDraw>& draws, std::size_t max = 32) {
        RenderList list;
        list.meshes = draws;
        const auto found = search.find(*assets, list, max);
        // Copied into an owned vector before the next call to the same search.
        return {found.begin(), found.end()};
    }

    std::optional<GpuAssets> assets;
    CoplanarSearch search;
    MeshId cube = 0, floor = 0, pyramid = 0;
};

TEST_F(CoplanarTest, MeshSlotsCarryTheFlagsTheCasesRelyOn) {
    // Index 0 of flat_faces is the x- face, the pyramid's base. The floor's flag at index 3 is the
    // face its cases pair on.
    const auto& p = *assets->meshes[pyramid];
    EXPECT_EQ(p.flat_faces, (std::array<bool, 6>{true, false, false, false, false, false}));
    const auto& f = *assets->meshes[floor];
    EXPECT_TRUE(f.flat_faces[3]);
}

struct Case {
    const char* name;
    // A captureless lambda that receives the three mesh ids made in SetUp.
    std::vector<MeshDraw> (*draws)(MeshId cube, MeshId floor, MeshId pyramid);
    std::vector<CoplanarPair> expected;
};

TEST_F(CoplanarTest, Cases) {
    // The cube spans ±0.5 around its translation. Two cubes at x = 1 pair on x = 1.5, and a cube
    // at 0.5 has its x- face at 0, where the pyramid's base lies. Floor offsets of 0.0005 and
    // 0.002 fall on either side of the tolerance.
    const std::vector<Case> cases = {
        {"two cubes at one place: one x pair, not three",
         [](MeshId c, MeshId, MeshId) { return std::vector{mesh_draw(c, at(1, 2, 3)), mesh_draw(c, at(1, 2, 3))}; },
         {{0, 1, 1.5f, 0}}},
        {"floor quads 0.0005 apart pair on y with the first draw's plane",
         [](MeshId, MeshId f, MeshId) { return std::vector{mesh_draw(f, at(0, 0, 0)), mesh_draw(f, at(0.3f, 0.0005f, 0))}; },
         {{0, 1, 0.0f, 1}}},
        {"floor quads 0.002 apart do not pair",
         [](MeshId, MeshId f, MeshId) { return std::vector{mesh_draw(f, at(0, 0, 0)), mesh_draw(f, at(0.3f, 0.002f, 0))}; },
         {}},
        {"a draw rotated 45 degrees about y never pairs",
         [](MeshId c, MeshId, MeshId) {
             return std::vector{mesh_draw(c, at(0, 0, 0)),
                                mesh_draw(c, glm::rotate(glm::mat4(1.0f), glm::radians(45.0f), glm::vec3(0, 1, 0)))};
         },
         {}},
        {"upright pyramid: its base (x-) meets the cube's x- face at 0",
         [](MeshId c, MeshId, MeshId p) { return std::vector{mesh_draw(c, at(0.5f, 0.5f, 0.5f)), mesh_draw(p, at(0, 0, 0))}; },
         {{0, 1, 0.0f, 0}}},
        {"mirrored pyramid: its base becomes x+ and meets the cube's x+ face at 1",
         [](MeshId c, MeshId, MeshId p) {
             // Scaling x by -1 moves the base (local x = 0) to x = 1 and the apex to x = 0.
             return std::vector{mesh_draw(c, at(0.5f, 0.5f, 0.5f)), mesh_draw(p, glm::scale(at(1, 0, 0), {-1, 1, 1}))};
         },
         {{0, 1, 1.0f, 0}}},
        {"a decal exactly on a wall gives nothing",
         [](MeshId c, MeshId, MeshId) {
             // The wall spans z -0.1 to 0.1. The slab at 0.095 with thickness 0.01 spans 0.09 to
             // 0.1, so both z+ faces lie at 0.1. The trailing true marks the decal.
             return std::vector{mesh_draw(c, glm::scale(at(0, 1, 0), {4, 2, 0.2f})),
                                mesh_draw(c, glm::scale(at(0, 1, 0.095f), {1, 1, 0.01f}), true)};
         },
         {}},
        {"the same thin slab as an ordinary draw pairs with the wall on z+",
         [](MeshId c, MeshId, MeshId) {
             return std::vector{mesh_draw(c, glm::scale(at(0, 1, 0), {4, 2, 0.2f})),
                                mesh_draw(c, glm::scale(at(0, 1, 0.095f), {1, 1, 0.01f}))};
         },
         {{0, 1, 0.1f, 2}}},
        {"cubes side by side (x+ on x-) give none",
         [](MeshId c, MeshId, MeshId) { return std::vector{mesh_draw(c, at(0, 0, 0)), mesh_draw(c, at(1, 0, 0))}; },
         {}},
        {"a missing mesh is left out",
         [](MeshId c, MeshId, MeshId) { return std::vector{mesh_draw(c, at(0, 0, 0)), mesh_draw(999, at(0, 0, 0))}; },
         {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name; all cases go through one search.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs(c.draws(cube, floor, pyramid)), c.expected);
    }
}

TEST_F(CoplanarTest, StopsAtTheMaximumWithTheFirstPairsInRowOrder) {
    // Nine cubes at one place give 36 pairs; with max 32 the search stops
    // after the 32nd, in (i, j) order.
    std::vector<MeshDraw> draws(9, mesh_draw(cube, at(0, 0, 0)));
    const auto all = pairs(draws, 100);
    ASSERT_EQ(all.size(), 36u);
    const auto first = pairs(draws, 32);
    ASSERT_EQ(first.size(), 32u);
    std::size_t k = 0;
    for (std::size_t i = 0; i < 9 && k < 32; ++i)
        for (std::size_t j = i + 1; j < 9 && k < 32; ++j, ++k) {
            EXPECT_EQ(first[k].a, i);
            EXPECT_EQ(first[k].b, j);
        }
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    // A maximum of 0 and an empty list both give no pairs.
    EXPECT_TRUE(pairs(draws, 0).empty());
    EXPECT_TRUE(pairs({}, 32).empty());
}

TEST_F(CoplanarTest, FortyPairsWithMaximum32GiveTheFirst32) {
    // Forty separate couples of coinciding cubes, far apart from each other.
    std::vector<MeshDraw> draws;
    // Couples sit 3 apart with a 2-unit gap, so only the two cubes of a couple meet. Each pair's
    // plane is the x+ face at 3k + 0.5, and couples 32 to 39 are cut off by the maximum.
    for (int k = 0; k < 40; ++k) {
        draws.push_back(mesh_draw(cube, at(3.0f * static_cast<float>(k), 0, 0)));
        draws.push_back(mesh_draw(cube, at(3.0f * static_cast<float>(k), 0, 0)));
    }
    const auto found = pairs(draws, 32);
    ASSERT_EQ(found.size(), 32u);
    for (std::size_t k = 0; k < 32; ++k) {
        EXPECT_EQ(found[k].a, 2 * k);
        EXPECT_EQ(found[k].b, 2 * k + 1);
        EXPECT_FLOAT_EQ(found[k].plane, 3.0f * static_cast<float>(k) + 0.5f);
    }
}

TEST(CoplanarDescribe, ReproducesTheOverlayLine) {
    // Uses no GPU: the expected text comes from the draws' mesh ids and model translations, with
    // the plane printed to two decimals and positions to one.
    RenderList list;
    list.meshes.resize(8);
    list.meshes[3].mesh = 12;
    list.meshes[3].model = at(1, 0.5f, 2);
    list.meshes[7].mesh = 40;
    list.meshes[7].model = at(1.5f, 0.5f, 2);
    const CoplanarPair pair{3, 7, 0.5f, 1};
    EXPECT_EQ(pair.describe(list), "#3 (malla 12) y #7 (malla 40): plano y=0.50; en (1.0,0.5,2.0) / (1.5,0.5,2.0)");
    const CoplanarPair x{0, 1, -2.345f, 0};
    // -0.04 prints as -0.0 and -2.345f rounds to -2.35. Draw 1 is left as built, so it prints mesh
    // 0 at (0.0,0.0,0.0).
    list.meshes[0].model = at(-0.04f, 10.26f, 1e6f);
    EXPECT_EQ(x.describe(list), "#0 (malla 0) y #1 (malla 0): plano x=-2.35; en (-0.0,10.3,1000000.0) / (0.0,0.0,0.0)");
    // Into a line kept from an earlier frame: only the new text remains.
    std::string line(300, '?');
    pair.describe_into(list, line);
    EXPECT_EQ(line, "#3 (malla 12) y #7 (malla 40): plano y=0.50; en (1.0,0.5,2.0) / (1.5,0.5,2.0)");
    // Coordinates too long for the first buffer.
    list.meshes[7].model = at(1e30f, -1e30f, 1e30f);
    pair.describe_into(list, line);
    EXPECT_GT(line.size(), 160u);
    EXPECT_EQ(line.substr(line.size() - 69), "-1000000015047466219876688855040.0,1000000015047466219876688855040.0)")
        << line;
}

}  // namespace
