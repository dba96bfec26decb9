// The camera half of mesh planning: spheres, lists, batches, sprite quads,
// light masks and the back-to-front lists.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/testing/alloc_counter.hpp"
#include "plan_fixture.hpp"

using namespace plan_test;
using engine_render::sprite_quad_model;

namespace {

// Planning without shadows: no sun, no lights that cast.
RenderList unlit() {
    // With a zero direction, the fixture's cascades_of returns two identity matrices instead of
    // building views from a zero vector.
    RenderList list;
    list.light.dir = glm::vec3(0.0f);
    return list;
}

// The checks run face, decal, cutout, then alpha below a cut for blend, and everything else is
// opaque; the first one that holds picks the list. Emissive and normal-up affect no choice.
TEST_F(PlanTest, ClassificationFirstMatchWins) {
    enum Which { Opaque, Cutout, Decal, Blend, Face };
    struct Case {
        const char* name;
        bool face, decal, cutout, emissive, normal_up;
        float alpha;
        Which expected;
    };
    // Alpha 0.999 stays opaque and 0.998 blends, so the cut lies between them. A NaN alpha fails
    // the blend comparison and falls through to opaque.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"plain", false, false, false, false, false, 1.0f, Opaque},
        {"alpha 0.999 is opaque", false, false, false, false, false, 0.999f, Opaque},
        {"alpha 0.998 is blended", false, false, false, false, false, 0.998f, Blend},
        {"alpha NaN is opaque", false, false, false, false, false, nan, Opaque},
        {"face before decal", true, true, false, false, false, 1.0f, Face},
        {"decal before cutout", false, true, true, false, false, 1.0f, Decal},
        {"cutout before blend", false, false, true, false, false, 0.5f, Cutout},
        {"emissive does not matter", false, false, false, true, false, 1.0f, Opaque},
        {"normal-up does not matter", false, false, false, false, true, 0.5f, Blend},
    };
    for (const Case& c : cases) {
        RenderList list = unlit();
        MeshDraw d = draw_of(cube, {0, 0, 0});
        d.face = c.face;
        d.decal = c.decal;
        d.cutout = c.cutout;
        d.emissive = c.emissive;
        d.normal_up = c.normal_up;
        d.color.a = c.alpha;
        list.meshes.push_back(d);
        const FramePlan& p = plan(list);
        // The order matches the Which enum, so k == c.expected picks the one list that must hold a
        // single batch.
        const std::vector<Batch>* lists[] = {&p.opaque, &p.cutout, &p.decal, &p.blend, &p.face};
        for (int k = 0; k < 5; ++k) EXPECT_EQ(lists[k]->size(), k == c.expected ? 1u : 0u) << c.name << " list " << k;
        EXPECT_EQ(renderer->plan.instances.size(), 1u) << c.name;
    }
}

// Draw 0 names mesh 999, which was never created, and draw 2 names a freed mesh. Both keep a
// sphere slot with radius -1 at the origin but get no instance. The two cube draws merge into
// {cube, 0, 0, 2}.
TEST_F(PlanTest, MissingMeshesHaveNoSphereAndNoBatch) {
    const MeshId freed = assets->create_mesh(MeshData::cube());
    assets->free_mesh(freed);
    RenderList list = unlit();
    list.meshes.push_back(draw_of(999, {5, 5, 5}));
    MeshDraw scaled = draw_of(cube, {1, 2, 3});
    // The axis scales are 2, 0.5 and 1. The sphere radius takes the largest, 2 * r, and the centre
    // is the translation because the cube is centred on its origin.
    scaled.model = glm::scale(scaled.model, glm::vec3(2.0f, 0.5f, 1.0f));
    list.meshes.push_back(scaled);
    list.meshes.push_back(draw_of(freed, {0, 0, 0}));
    list.meshes.push_back(draw_of(cube, {4, 0, 0}));

    const FramePlan& p = plan(list);
    const auto& spheres = renderer->spheres;
    ASSERT_EQ(spheres.size(), 4u);
    EXPECT_EQ(spheres[0].radius, -1.0f);
    EXPECT_EQ(spheres[0].center, glm::vec3(0.0f));
    EXPECT_EQ(spheres[2].radius, -1.0f);
    const float r = assets->meshes[cube]->radius;
    EXPECT_EQ(spheres[1].center, glm::vec3(1, 2, 3));
    EXPECT_FLOAT_EQ(spheres[1].radius, 2.0f * r);
    EXPECT_EQ(spheres[3].center, glm::vec3(4, 0, 0));
    EXPECT_FLOAT_EQ(spheres[3].radius, r);
    EXPECT_EQ(p.opaque, (std::vector<Batch>{{cube, 0, 0, 2}}));
    EXPECT_EQ(renderer->plan.instances.size(), 2u);
}

// The column lengths are NaN, 2 and 3. The NaN one is passed over, and 3 scales the floor's
// radius.
TEST_F(PlanTest, SphereScaleSkipsNan) {
    RenderList list = unlit();
    MeshDraw d = draw_of(floor, {0, 0, 0});
    d.model[0] = {std::nanf(""), 0, 0, 0};
    d.model[1] = {0, 2, 0, 0};
    d.model[2] = {0, 0, 3, 0};
    list.meshes.push_back(d);
    plan(list);
    EXPECT_FLOAT_EQ(renderer->spheres.at(0).radius, 3.0f * assets->meshes[floor]->radius);
}

TEST_F(PlanTest, CameraCullingKeepsListOrderOfVisibleDraws) {
    // A view of x in -10..10: the draw at x = 50 is culled, the one whose
    // sphere reaches into the view is kept.
    RenderList list = unlit();
    const float r = assets->meshes[cube]->radius;
    list.meshes.push_back(draw_of(cube, {50, 0, 0}));
    // The centre is half a radius past x = 10, so the sphere still reaches r/2 into the view and
    // is kept. Kept draws stay in list order, draw 1 before draw 2.
    list.meshes.push_back(draw_of(cube, {10.0f + r * 0.5f, 0, 0}));
    list.meshes.push_back(draw_of(cube, {0, 0, 0}));
    const glm::mat4 view = engine_render::orthographic(-10, 10, -10, 10, -100, 100);
    const FramePlan& p = plan(list, view);
    ASSERT_EQ(p.opaque.size(), 1u);
    EXPECT_EQ(p.opaque[0].count, 2u);
    EXPECT_EQ(models(p.opaque[0]), (std::vector<glm::mat4>{list.meshes[1].model, list.meshes[2].model}));
}

// No texture and texture 0 share the default key and merge. Different textures get a batch each,
// sorted by texture id, 2 before 7.
TEST_F(PlanTest, OpaqueBatchesByMeshAndTexture) {
    struct Case {
        const char* name;
        std::optional<engine_core::assets::TextureId> t1, t2;
        std::vector<Batch> expected;
    };
    const Case cases[] = {
        {"no texture and white", std::nullopt, 0u, {{cube, 0, 0, 2}}},
        {"two textures", 7u, 2u, {{cube, 2, 0, 1}, {cube, 7, 1, 1}}},
    };
    for (const Case& c : cases) {
        RenderList list = unlit();
        MeshDraw a = draw_of(cube, {0, 0, 0});
        a.texture = c.t1;
        MeshDraw b = draw_of(cube, {3, 0, 0});
        b.texture = c.t2;
        list.meshes = {a, b};
        EXPECT_EQ(plan(list).opaque, c.expected) << c.name;
    }
}

// Transparent draws are sorted far to near by distance from the eye, and equal distances keep list
// order. Only neighbours with the same mesh merge.
TEST_F(PlanTest, TransparentListsBackToFront) {
    // Eye at the origin; positions at exact distances.
    struct Case {
        const char* name;
        MeshId a_mesh, b_mesh, c_mesh;
        glm::vec3 b_pos, c_pos;
        std::vector<char> order;
        std::vector<std::uint32_t> counts;
    };
    // In the second case A and C share a mesh, but B at 7 lies between their distances of 5 and 9,
    // so nothing merges.
    const Case cases[] = {
        // A at 5, B at 9, C at 5.
        {"B, A, C; A and C merge", cube, floor, cube, {0, 9, 0}, {3, 0, -4}, {'B', 'A', 'C'}, {1, 2}},
        // A at 5, B at 7, C at 9: equal A and C stay apart.
        {"A, C equal, separated by B", cube, floor, cube, {0, 7, 0}, {0, -9, 0}, {'C', 'B', 'A'}, {1, 1, 1}},
        {"all one mesh", cube, cube, cube, {0, 9, 0}, {3, 0, -4}, {'B', 'A', 'C'}, {3}},
    };
    enum Kind { Decal, Blend, Face };
    for (const Kind kind : {Decal, Blend, Face}) {
        for (const Case& c : cases) {
            RenderList list = unlit();
            list.camera.eye = {0, 0, 0};
            list.camera.target = {0, 0, -1};
            const auto make = [&](MeshId mesh, glm::vec3 pos) {
                MeshDraw d = draw_of(mesh, pos);
                // Alpha 0.5 puts the Blend kind in the blend list. For the other two kinds, the
                // decal or face flag is checked first and wins.
                d.color.a = 0.5f;
                d.decal = kind == Decal;
                d.face = kind == Face;
                return d;
            };
            const MeshDraw a = make(c.a_mesh, {0, 0, -5});
            const MeshDraw b = make(c.b_mesh, c.b_pos);
            const MeshDraw cc = make(c.c_mesh, c.c_pos);
            list.meshes = {a, b, cc};
            const FramePlan& p = plan(list);
            const std::vector<Batch>& out = kind == Decal ? p.decal : kind == Blend ? p.blend : p.face;
            std::vector<std::uint32_t> counts;
            std::vector<glm::mat4> got;
            for (const Batch& batch : out) {
                counts.push_back(batch.count);
                for (const glm::mat4& m : models(batch)) got.push_back(m);
            }
            std::vector<glm::mat4> expected;
            for (const char n : c.order) expected.push_back(n == 'A' ? a.model : n == 'B' ? b.model : cc.model);
            EXPECT_EQ(counts, c.counts) << c.name << " kind " << kind;
            EXPECT_EQ(got, expected) << c.name << " kind " << kind;
        }
    }
}

// Sprites join the cutout list after the cutout meshes, drawn with the renderer's quad_mesh and
// their own texture. Without a yaw the quad turns by atan2(eye.x - pos.x, eye.z - pos.z); for (4,
// 0, 0) that is atan2(-4, 0).
TEST_F(PlanTest, SpritesBecomeCutoutQuadsAfterTheCutoutMeshes) {
    struct Case {
        const char* name;
        glm::vec3 pos;
        std::optional<float> yaw;
        float angle;
    };
    const Case cases[] = {
        {"straight ahead faces the eye", {0, 0, -5}, std::nullopt, 0.0f},
        {"to the right turns left", {4, 0, 0}, std::nullopt, std::atan2(-4.0f, 0.0f)},
        {"behind and to the left", {-3, 1, 3}, std::nullopt, std::atan2(3.0f, -3.0f)},
        {"own yaw", {0, 0, -5}, 0.5f, 0.5f},
    };
    for (const Case& c : cases) {
        RenderList list = unlit();
        list.camera.eye = {0, 0, 0};
        MeshDraw fence = draw_of(cube, {0, 0, -2});
        fence.cutout = true;
        fence.texture = 3;
        list.meshes = {fence};
        Sprite3D s;
        s.pos = c.pos;
        s.yaw = c.yaw;
        s.w = 2.0f;
        s.h = 3.0f;
        s.texture = 5;
        s.color = {0.2f, 0.4f, 0.6f, 1.0f};
        list.sprites3d = {s};
        const FramePlan& p = plan(list);
        ASSERT_EQ(p.cutout.size(), 2u) << c.name;
        // The fence fills instance 0, so the sprite's quad batch starts at instance 1.
        EXPECT_EQ(p.cutout[0], (Batch{cube, 3, 0, 1})) << c.name;
        EXPECT_EQ(p.cutout[1], (Batch{renderer->quad_mesh, 5, 1, 1})) << c.name;
        const engine_render::MeshInstance& inst = renderer->plan.instances.at(1);
        const glm::mat4 expected = sprite_quad_model(c.pos, c.angle, 2.0f, 3.0f);
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row)
                EXPECT_NEAR(inst.model[col][row], expected[col][row], 1e-6f) << c.name << " " << col << row;
        EXPECT_EQ(inst.color, s.color) << c.name;
        // Cutout and normal-up are set and emissive is not. With no point lights, w is 255.
        EXPECT_EQ(inst.flags, glm::vec4(0, 1, 1, 255)) << c.name;
    }
}

// A default sprite 500 units along x lies far outside a view that ends at x = 10.
TEST_F(PlanTest, SpritesOutsideTheViewAreNotDrawn) {
    RenderList list = unlit();
    Sprite3D far_away;
    far_away.pos = {500, 0, 0};
    list.sprites3d = {far_away};
    const glm::mat4 view = engine_render::orthographic(-10, 10, -10, 10, -100, 100);
    EXPECT_TRUE(plan(list, view).cutout.empty());
}

// A sprite's sphere is centred half its height above its foot with radius
// half its diagonal plus 0.01: 3 x 4 gives 2.51, exactly as a float, so a
// sprite can be put where its sphere touches a plane exactly. Touching is
// inside; a float step further out is not.
TEST_F(PlanTest, SpritesWhoseSphereTouchesAFrustumPlaneAreInside) {
    // Left plane x >= 0 and bottom plane y >= 2; the other four far away.
    const glm::mat4 view = glm::transpose(glm::mat4(glm::vec4(1, 0, 0, -1), glm::vec4(0, 1, 0, -3),
                                                    glm::vec4(0, 0, 0.001f, 0.5f), glm::vec4(0, 0, 0, 1)));
    // below is the float just past -2.51 towards -10, which puts the sphere's edge one float step
    // beyond the plane.
    const float radius = 2.51f, below = std::nextafter(-radius, -10.0f);
    struct Case {
        const char* name;
        glm::vec3 pos;
        bool inside;
    };
    const Case cases[] = {
        {"touching the left plane", {-radius, 2.0f, 0.0f}, true},
        {"just past the left plane", {below, 2.0f, 0.0f}, false},
        // Centre y = pos.y + 2.
        {"touching the bottom plane", {1.0f, -radius, 0.0f}, true},
        {"just past the bottom plane", {1.0f, below, 0.0f}, false},
    };
    for (const Case& c : cases) {
        RenderList list = unlit();
        Sprite3D s;
        s.pos = c.pos;
        s.w = 3.0f;
        s.h = 4.0f;
        list.sprites3d = {s};
        EXPECT_EQ(plan(list, view).cutout.size(), c.inside ? 1u : 0u) << c.name;
    }
}

// Each light that reaches the draw sets bit k of flags.w, worth 2^k. The second of two lights
// gives 2, and eight reaching lights give 255, the same value as an empty light list. The cube's
// radius, about 0.87, plus the light's 1 covers a distance of 1.5 but not 10.
TEST_F(PlanTest, PointLightMasks) {
    struct Case {
        const char* name;
        bool use_floor;
        std::vector<PointLight> lights;
        float mask;
    };
    // Intensity 0 keeps the lights out of shadow planning; masks ignore it.
    const Case cases[] = {
        {"no light", false, {}, 255.0f},
        {"unreachable light", false, {light_at({10, 0, 0}, 1.0f, 0.0f)}, 0.0f},
        {"reaching light", false, {light_at({1.5f, 0, 0}, 1.0f, 0.0f)}, 1.0f},
        {"second of two", false, {light_at({10, 0, 0}, 1.0f, 0.0f), light_at({0, 1.5f, 0}, 1.0f, 0.0f)}, 2.0f},
        {"40-unit floor, light 15 from its origin", true, {light_at({15, 0.5f, 0}, 1.0f, 0.0f)}, 1.0f},
        {"eight lights", false, std::vector<PointLight>(8, light_at({0, 0, 0}, 1.0f, 0.0f)), 255.0f},
    };
    for (const Case& c : cases) {
        RenderList list = unlit();
        list.point_lights = c.lights;
        // Four copies of one draw, one per list, so each list's first batch points at the instance
        // to check.
        MeshDraw m = draw_of(c.use_floor ? floor : cube, {0, 0, 0});
        MeshDraw fence = m;
        fence.cutout = true;
        MeshDraw glass = m;
        glass.color.a = 0.5f;
        MeshDraw decal = m;
        decal.decal = true;
        list.meshes = {m, fence, glass, decal};
        const FramePlan& p = plan(list);
        ASSERT_EQ(renderer->plan.instances.size(), 4u) << c.name;
        EXPECT_EQ(renderer->plan.instances[p.opaque.at(0).first].flags.w, c.mask) << c.name;
        EXPECT_EQ(renderer->plan.instances[p.cutout.at(0).first].flags.w, c.mask) << c.name;
        // Decal, blend and face instances are never masked.
        EXPECT_EQ(renderer->plan.instances[p.blend.at(0).first].flags.w, 255.0f) << c.name;
        EXPECT_EQ(renderer->plan.instances[p.decal.at(0).first].flags.w, 255.0f) << c.name;
    }
}

// Light 0 is 6 below the centre and covers only 0.9 + 3.05, so it misses. Light 1 is 4 above and
// covers 4.05, so only bit 1 is set, giving 2.
TEST_F(PlanTest, SpriteMasksUseTheSpriteSphere) {
    RenderList list = unlit();
    Sprite3D tall;
    tall.pos = {0, 0, 0};
    tall.w = 1.0f;
    tall.h = 6.0f;
    list.sprites3d = {tall};
    // The sphere's centre is at y = 3 with radius about 3.05: a light at
    // y = 7 of radius 1 reaches it, one at y = -3 does not.
    list.point_lights = {light_at({0, -3, 0}, 0.9f, 0.0f), light_at({0, 7, 0}, 1.0f, 0.0f)};
    const FramePlan& p = plan(list);
    ASSERT_EQ(p.cutout.size(), 1u);
    EXPECT_EQ(renderer->plan.instances.at(p.cutout[0].first).flags.w, 2.0f);
}

TEST_F(PlanTest, SteadyFramesAllocateNothing) {
    RenderList list;  // the default sun shines downwards
    for (int i = 0; i < 40; ++i) {
        MeshDraw d = draw_of(i % 3 ? cube : floor, {float(i % 7) - 3.0f, 0.0f, float(i / 7) - 3.0f});
        d.texture = static_cast<engine_core::assets::TextureId>(i % 4);
        d.cutout = i % 5 == 1;
        d.decal = i % 11 == 2;
        d.face = i % 13 == 3;
        d.color.a = i % 6 == 4 ? 0.5f : 1.0f;
        list.meshes.push_back(d);
    }
    for (int j = 0; j < 6; ++j) {
        Sprite3D s;
        s.pos = {float(j), 0.0f, -2.0f};
        s.yaw = j % 2 ? std::optional<float>(0.3f) : std::nullopt;
        list.sprites3d.push_back(s);
    }
    for (int l = 0; l < 6; ++l) list.point_lights.push_back(light_at({float(l) - 2.0f, 2.0f, 0.0f}, 4.0f));

    // Every frame moves a caster, so every layer the budget allows is
    // planned. Planning writes no GPU buffer: the frame uploads its result.
    std::size_t allocations = 0;
    const auto frame = [&](int n) {
        // Moving mesh 0 and sprite 0 each frame changes what the shadow casters hash to.
        list.meshes[0].model[3].y = 0.01f * float(n);
        list.sprites3d[0].pos.y = 0.01f * float(n);
        std::size_t passes = 0;
        {
            // Only this thread: the driver's threads allocate for themselves.
            engine_core::testing::ThreadAllocationScope scope;
            // The number of shadow passes this plan asks for.
            passes = plan(list).shadows.size();
            allocations += scope.count();
        }
        return passes;
    };
    // Moving frames re-render the cascades and, by the budget, lights 0 and
    // 1; repeating a frame unchanged gives lights 2 and 3 their turn.
    for (int n = 0; n < 4; ++n) frame(n);
    // Frames 0 to 3 and one repeat run before counting, so every buffer planning reuses has grown
    // to size first. The counter is then reset.
    frame(3);
    allocations = 0;
    std::size_t passes = 0;
    for (int n = 4; n < 10; ++n) passes += frame(n);
    const std::size_t passes_repeated = frame(9);
    EXPECT_EQ(allocations, 0u);
    // Six moving frames, each with 2 cascades plus 6 cube faces for each of two lights: 6 * (2 +
    // 12) = 84 passes.
    EXPECT_EQ(passes, 6u * (2 + 12));
    // The unchanged repeat replans no cascade, only 6 faces for each of two more lights.
    EXPECT_EQ(passes_repeated, 12u);
}

}  // namespace
