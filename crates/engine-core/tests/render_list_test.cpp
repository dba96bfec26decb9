#include <cstddef>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_core/draw.hpp"
#include "engine_core/testing/alloc_counter.hpp"

using namespace engine_core::draw;

TEST(RenderList, Defaults) {
    RenderList rl;
    EXPECT_EQ(rl.clear_color, glm::vec4(0.02f, 0.03f, 0.05f, 1.0f));
    EXPECT_EQ(rl.camera.eye, glm::vec3(0, 2, 5));
    EXPECT_EQ(rl.camera.target, glm::vec3(0, 0, 0));
    EXPECT_EQ(rl.camera.up, glm::vec3(0, 1, 0));
    EXPECT_FLOAT_EQ(rl.camera.fovy, 1.0471976f);
    EXPECT_FLOAT_EQ(rl.camera.near, 0.1f);
    EXPECT_FLOAT_EQ(rl.camera.far, 1000.0f);
    EXPECT_EQ(rl.light.color, glm::vec4(1, 1, 1, 1));
    EXPECT_NEAR(glm::length(rl.light.dir), 1.0f, 1e-6f);
    glm::vec3 expect = glm::normalize(glm::vec3(-0.5f, -1.0f, -0.3f));
    EXPECT_NEAR(glm::distance(rl.light.dir, expect), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(rl.light.ambient, 0.15f);
    EXPECT_EQ(rl.camera2d, glm::vec3(0, 0, 10));
    EXPECT_EQ(rl.binocular, glm::vec3(0, 0, 0));
    EXPECT_EQ(rl.fog.color, glm::vec4(0.6f, 0.65f, 0.7f, 1.0f));
    EXPECT_EQ(rl.fog.density, 0.0f);
    EXPECT_EQ(rl.time, 0.0f);
    EXPECT_TRUE(rl.sprites.empty() && rl.meshes.empty() && rl.texts.empty());
}

TEST(RenderList, SpriteInstanceFieldsAre52Bytes) {
    // pos, size, rot, color, uv_min, uv_max: the sprite pipeline's instance record
    EXPECT_EQ(offsetof(SpriteDraw, uv_max) + sizeof(glm::vec2) - offsetof(SpriteDraw, pos), 52u);
}

namespace {
void fill(RenderList& rl, int n) {
    for (int i = 0; i < n; ++i) {
        rl.sprites.push_back({});
        rl.point_lights.push_back({});
        rl.meshes.push_back({});
        rl.sprites3d.push_back({});
        rl.particles.push_back({});
        rl.fires.push_back({});
        rl.ui_rects.push_back({});
        rl.texts.push_back({"short", 1.0f, 2.0f, glm::vec4(1.0f), 1.0f});
    }
}
}  // namespace

TEST(RenderList, BeginFrameEmptiesListsAndKeepsSettings) {
    RenderList rl;
    fill(rl, 3);
    rl.clear_color = {1, 0, 0, 1};
    rl.time = 7.0f;
    rl.binocular = {0.1f, 2.0f, 1.0f};
    rl.begin_frame();
    EXPECT_TRUE(rl.sprites.empty() && rl.point_lights.empty() && rl.meshes.empty() && rl.sprites3d.empty() &&
                rl.particles.empty() && rl.fires.empty() && rl.ui_rects.empty() && rl.texts.empty());
    EXPECT_EQ(rl.clear_color, glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(rl.time, 7.0f);
    EXPECT_EQ(rl.binocular, glm::vec3(0.1f, 2.0f, 1.0f));
}

TEST(RenderList, SteadyFramesAllocateNothing) {
    RenderList rl;
    fill(rl, 64);  // warm-up frame reaches the steady capacity
    rl.begin_frame();
    engine_core::testing::AllocationScope allocs;
    for (int frame = 0; frame < 5; ++frame) {
        fill(rl, 64);  // short texts stay in the small-string buffer
        rl.begin_frame();
    }
    EXPECT_EQ(allocs.count(), 0u);
}
