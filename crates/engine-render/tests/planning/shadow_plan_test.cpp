// The shadow half of planning: which layers are re-rendered, with which
// casters and cameras, and what is uploaded.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan_fixture.hpp"

using namespace plan_test;
using engine_render::point_face_camera;
using engine_render::ShadowKind;
using engine_render::sprite_quad_model;

namespace {

// One planned shadow pass reduced to what ordering tests compare: its kind, the layer it renders
// into and the camera index it uses. The defaulted equality lets whole vectors of passes be
// compared with EXPECT_EQ.
struct Pass {
    ShadowKind kind;
    std::uint32_t layer, camera;
    friend bool operator==(const Pass&, const Pass&) = default;
};
// Lets gtest print a mismatching Pass readably. The kind is printed as its underlying number.
std::ostream& operator<<(std::ostream& os, const Pass& p) {
    return os << "{" << static_cast<std::uint32_t>(p.kind) << ", " << p.layer << ", " << p.camera << "}";
}

// Copies plan.shadows in plan order, so comparing the result against an expected vector checks the
// order of the passes as well as which ones are present.
std::vector<Pass> passes_of(const FramePlan& plan) {
    std::vector<Pass> out;
    for (const ShadowPassPlan& p : plan.shadows) out.push_back({p.kind, p.layer, p.camera});
    return out;
}

// The passes of a whole light slot (six faces).
std::vector<Pass> slot_passes(std::uint32_t slot) {
    std::vector<Pass> out;
    // Slot s owns layers 6s to 6s+5, and its cameras sit two places later because cameras 0 and 1
    // belong to the sun cascades. For example, slot 1 gives layers 6..11 with cameras 8..13.
    for (std::uint32_t f = 0; f < 6; ++f) out.push_back({ShadowKind::PointFace, 6 * slot + f, 2 + 6 * slot + f});
    return out;
}

// The two sun cascades use layer 0 with camera 0 and layer 1 with camera 1.
std::vector<Pass> cascade_passes() { return {{ShadowKind::SunCascade, 0, 0}, {ShadowKind::SunCascade, 1, 1}}; }

// Takes `a` by value so it can be extended and returned, which keeps concat(x, y) usable inline in
// expected-value tables.
std::vector<Pass> concat(std::vector<Pass> a, const std::vector<Pass>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A cube at the origin under the default (downward) sun and a light above it.
RenderList cube_scene(MeshId cube) {
    RenderList list;
    list.meshes.push_back(draw_of(cube, {0, 0, 0}));
    list.point_lights.push_back(light_at({0, 3, 0}));
    return list;
}

// Fixture that adds access to the staging block of shadow cameras that planning fills for upload.
class ShadowPlanTest : public PlanTest {
protected:
    // Marks the staging block so that a frame without an upload shows.
    void mark_staging() { renderer->plan.shadow_cameras.assign(4, std::byte{0x5a}); }
    // A frame that uploads rewrites the block at its own size, which uploaded_camera expects to be
    // 26 strides. The four marker bytes surviving at both ends and the size still being 4
    // therefore show that no upload happened.
    bool staging_untouched() const {
        const auto& s = renderer->plan.shadow_cameras;
        return s.size() == 4 && s[0] == std::byte{0x5a} && s[3] == std::byte{0x5a};
    }
    // Shadow camera i as uploaded in the staging block.
    glm::mat4 uploaded_camera(std::size_t i) const {
        // Copies one matrix from byte offset i × stride. The 26 slots are the 2 cascades plus 4
        // light slots of 6 faces each (2 + 24).
        glm::mat4 m;
        const auto& s = renderer->plan.shadow_cameras;
        EXPECT_EQ(s.size(), 26 * renderer->shadow_camera_stride);
        std::memcpy(&m, s.data() + i * renderer->shadow_camera_stride, sizeof m);
        return m;
    }
};

// Lights alone, or lights with only a half-transparent draw, give nothing that casts. No pass is
// planned and the staging block keeps its markers.
TEST_F(ShadowPlanTest, NothingToCastPlansAndUploadsNothing) {
    struct Case {
        const char* name;
        bool blend_draw;
    };
    for (const Case c : {Case{"lights only", false}, Case{"lights and a blended draw", true}}) {
        RenderList list;
        list.point_lights = {light_at({0, 3, 0}), light_at({2, 3, 0})};
        if (c.blend_draw) {
            list.meshes.push_back(draw_of(cube, {0, 0, 0}));
            list.meshes.back().color.a = 0.5f;
        }
        // The marker must be set before planning so that any write by this frame would show.
        mark_staging();
        EXPECT_TRUE(plan(list).shadows.empty()) << c.name;
        EXPECT_TRUE(staging_untouched()) << c.name;
    }
}

// On the first frame every layer is new, so both cascades come first, followed by the six faces of
// slot 0.
TEST_F(ShadowPlanTest, FirstFrameRendersCascadesThenLights) {
    RenderList list = cube_scene(cube);
    const FramePlan& p = plan(list);
    EXPECT_EQ(passes_of(p), concat(cascade_passes(), slot_passes(0)));
    // Each cascade holds the cube as one opaque caster batch, whose instance model is the draw's
    // own matrix, and has no cutout casters.
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(p.shadows[c].casters.size(), 1u);
        EXPECT_EQ(p.shadows[c].casters[0].mesh, cube);
        EXPECT_EQ(models(p.shadows[c].casters[0]), std::vector<glm::mat4>{list.meshes[0].model});
        EXPECT_TRUE(p.shadows[c].cutout_casters.empty());
    }
    // The light is straight above the cube: only the downward face (3) sees it.
    for (std::uint32_t f = 0; f < 6; ++f)
        EXPECT_EQ(p.shadows[2 + f].casters.size(), f == 3 ? 1u : 0u) << "face " << f;
    // Caster instances follow the camera's one opaque instance (which the
    // light reaches) and are not masked.
    ASSERT_EQ(renderer->plan.instances.size(), 1u + 2 + 1);
    // Instance 0 is the scene camera's opaque cube, with flag w 1. Instances 1..3 are its caster
    // copies in cascade 0, cascade 1 and face 3 (2 + 1 = 3), each with w 255.
    EXPECT_EQ(renderer->plan.instances[0].flags.w, 1.0f);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(renderer->plan.instances[i].flags.w, 255.0f);

    // The expected cascade matrices are computed independently from the same list and must match
    // the uploaded ones bit for bit.
    const auto cascades = cascades_of(list);
    EXPECT_EQ(uploaded_camera(0), cascades[0]);
    EXPECT_EQ(uploaded_camera(1), cascades[1]);
    // Slot 0's six face cameras fill upload slots 2..7, in face order.
    for (std::uint32_t f = 0; f < 6; ++f) EXPECT_EQ(uploaded_camera(2 + f), point_face_camera({0, 3, 0}, 5.0f, f));
    // Slots 8..25 belong to light slots 1..3, which have no light here, so they are uploaded as
    // identity.
    for (std::size_t i = 8; i < 26; ++i) EXPECT_EQ(uploaded_camera(i), glm::mat4(1.0f)) << i;
}

// A sun direction pointing up, zero, horizontal or containing a NaN gives no cascade pass. Only
// the light's six faces remain.
TEST_F(ShadowPlanTest, SunNotShiningDownPlansNoCascade) {
    struct Case {
        const char* name;
        glm::vec3 dir;
    };
    const Case cases[] = {
        {"up", {0, 1, 0}}, {"zero", {0, 0, 0}}, {"horizontal", {1, 0, 0}}, {"nan", {std::nanf(""), -1, 0}}};
    for (const Case& c : cases) {
        // Each case needs a new renderer: a renderer that has already planned this scene would
        // skip the unchanged faces and the comparison would fail.
        fresh_renderer();
        RenderList list = cube_scene(cube);
        list.light.dir = c.dir;
        EXPECT_EQ(passes_of(plan(list)), slot_passes(0)) << c.name;
    }
}

// The second plan of an unchanged list holding a cube, a cutout draw and a sprite plans no pass
// and uploads no camera.
TEST_F(ShadowPlanTest, IdenticalFrameRendersNothing) {
    RenderList list = cube_scene(cube);
    Sprite3D s;
    s.pos = {1, 0, 1};
    list.sprites3d.push_back(s);
    MeshDraw fence = draw_of(cube, {-1, 0, 0});
    fence.cutout = true;
    list.meshes.push_back(fence);
    // This check proves the first frame did render something, so the empty second frame means the
    // layers were skipped, not that there was never anything to render.
    EXPECT_FALSE(plan(list).shadows.empty());
    mark_staging();
    EXPECT_TRUE(plan(list).shadows.empty());
    EXPECT_TRUE(staging_untouched());
}

// A light's slot equals its index in the list, and only indices 0..3 can hold one. At most two
// slots are rendered per frame. In the first case the dark light keeps slot 0 empty, lights 1 and
// 2 render, light 3 renders the next frame, and light 4 never does.
TEST_F(ShadowPlanTest, FirstFourLightsThatShineGetSlotsTwoPerFrame) {
    struct Case {
        const char* name;
        std::vector<PointLight> lights;
        std::vector<std::vector<Pass>> frames;
    };
    const PointLight lit = light_at({0, 3, 0});
    const Case cases[] = {
        {"five lights, the first dark",
         {light_at({0, 3, 0}, 5.0f, 0.0f), lit, light_at({1, 3, 0}), light_at({2, 3, 0}), light_at({3, 3, 0})},
         {concat(slot_passes(1), slot_passes(2)), slot_passes(3), {}}},
        {"three changed lights", {lit, light_at({1, 3, 0}), light_at({2, 3, 0})},
         {concat(slot_passes(0), slot_passes(1)), slot_passes(2), {}}},
        {"radius 0.2 and negative intensity get none",
         {light_at({0, 3, 0}, 0.2f), light_at({0, 3, 0}, 5.0f, -1.0f), light_at({0, 3, 0}, 0.21f)},
         {slot_passes(2), {}}},
    };
    for (const Case& c : cases) {
        fresh_renderer();
        RenderList list = cube_scene(cube);
        // A zero sun direction removes the cascades, so only point-light passes appear in the
        // expectations.
        list.light.dir = glm::vec3(0.0f);
        list.point_lights = c.lights;
        // The same list is planned frame after frame, so each later frame shows only slots that
        // are still waiting.
        for (std::size_t n = 0; n < c.frames.size(); ++n)
            EXPECT_EQ(passes_of(plan(list)), c.frames[n]) << c.name << " frame " << n;
    }
}

// Two lights change every frame while the budget allows two slots. Frame 0 renders 0 and 1. Frame
// 1 puts the held-back slot 2 first and then slot 0, leaving 1 waiting. Frame 2 renders 1 and then
// 0. With nothing held back, frame 3 returns to index order.
TEST_F(ShadowPlanTest, LightsHeldBackByTheBudgetGoFirstNextFrame) {
    // Lights 0 and 1 move every frame; light 2 changed once, in frame 1. It
    // must not wait for ever behind the two.
    RenderList list = cube_scene(cube);
    list.light.dir = glm::vec3(0.0f);
    list.point_lights = {light_at({0, 3, 0}), light_at({1, 3, 0}), light_at({2, 3, 0})};
    const std::vector<std::vector<Pass>> frames = {
        concat(slot_passes(0), slot_passes(1)),  // light 2 waits
        concat(slot_passes(2), slot_passes(0)),  // light 1 waits
        concat(slot_passes(1), slot_passes(0)),
        concat(slot_passes(0), slot_passes(1)),
    };
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // Raising lights 0 and 1 by 0.1 per frame changes their position every frame, so their
        // slots are always dirty.
        list.point_lights[0].pos.y = 3.0f + 0.1f * float(n);
        list.point_lights[1].pos.y = 3.0f + 0.1f * float(n);
        EXPECT_EQ(passes_of(plan(list)), frames[n]) << "frame " << n;
    }
}

// After only the second light moves, slot 1 alone is planned. Slot 0's cameras are uploaded as
// identity because it was not planned this frame, while the cascade cameras are still filled.
TEST_F(ShadowPlanTest, UnplannedSlotsUploadIdentity) {
    RenderList list = cube_scene(cube);
    list.point_lights.push_back(light_at({1, 3, 0}));
    plan(list);
    list.point_lights[1].pos.x = 1.5f;
    EXPECT_EQ(passes_of(plan(list)), slot_passes(1));
    const auto cascades = cascades_of(list);
    // The cascade cameras are set whenever the sun shines down.
    EXPECT_EQ(uploaded_camera(0), cascades[0]);
    EXPECT_EQ(uploaded_camera(1), cascades[1]);
    for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(uploaded_camera(i), glm::mat4(1.0f)) << i;
    for (std::uint32_t f = 0; f < 6; ++f) EXPECT_EQ(uploaded_camera(8 + f), point_face_camera({1.5f, 3, 0}, 5.0f, f));
    for (std::size_t i = 14; i < 26; ++i) EXPECT_EQ(uploaded_camera(i), glm::mat4(1.0f)) << i;
}

// Starting from a cube, a cutout draw at x = 1 and a sprite at x = -1, each change lists the
// passes it triggers. Colour, texture, light colour and intensity do not affect the layers.
// Geometry, sprite texture and sprite yaw do. Light position and radius touch only that light's
// slot, and the sun direction touches only the cascades.
TEST_F(ShadowPlanTest, WhatReRendersALayer) {
    struct Case {
        const char* name;
        void (*change)(RenderList&);
        std::vector<Pass> expected;
    };
    const std::vector<Pass> all = concat(cascade_passes(), slot_passes(0));
    // Setting the yaw to the canonical NaN is expected to re-render nothing. Adding a blended,
    // decal, face or missing-mesh draw adds no caster, so those cases leave every layer as it was.
    const Case cases[] = {
        {"nothing", [](RenderList&) {}, {}},
        {"opaque colour", [](RenderList& l) { l.meshes[0].color = {1, 0, 0, 1}; }, {}},
        {"opaque texture", [](RenderList& l) { l.meshes[0].texture = 4; }, {}},
        {"light colour and intensity", [](RenderList& l) { l.point_lights[0].color = {1, 0, 0, 1}; l.point_lights[0].intensity = 3; }, {}},
        {"opaque moved", [](RenderList& l) { l.meshes[0].model[3].x = 0.25f; }, all},
        {"cutout moved", [](RenderList& l) { l.meshes[1].model[3].z += 0.25f; }, all},
        {"cutout texture", [](RenderList& l) { l.meshes[1].texture = 4; }, {}},
        {"sprite texture", [](RenderList& l) { l.sprites3d[0].texture = 4; }, all},
        {"sprite yaw 0.5", [](RenderList& l) { l.sprites3d[0].yaw = 0.5f; }, all},
        {"sprite yaw canonical NaN", [](RenderList& l) { l.sprites3d[0].yaw = std::bit_cast<float>(0x7fc00000u); }, {}},
        {"light moved", [](RenderList& l) { l.point_lights[0].pos.y = 3.5f; }, slot_passes(0)},
        {"light radius", [](RenderList& l) { l.point_lights[0].radius = 6.0f; }, slot_passes(0)},
        {"sun turned", [](RenderList& l) { l.light.dir = {0.1f, -1.0f, 0.0f}; }, cascade_passes()},
        {"a blended draw added", [](RenderList& l) { l.meshes.push_back(l.meshes[0]); l.meshes.back().color.a = 0.5f; }, {}},
        {"a decal added", [](RenderList& l) { l.meshes.push_back(l.meshes[0]); l.meshes.back().decal = true; }, {}},
        {"a face draw added", [](RenderList& l) { l.meshes.push_back(l.meshes[0]); l.meshes.back().face = true; }, {}},
        {"a draw of a missing mesh added", [](RenderList& l) { l.meshes.push_back(draw_of(999, {0, 0, 0})); }, {}},
    };
    // Each case starts from a new renderer and plans the baseline once, so the second plan shows
    // only what the change triggers.
    for (const Case& c : cases) {
        fresh_renderer();
        RenderList list = cube_scene(cube);
        MeshDraw fence = draw_of(cube, {1, 0, 0});
        fence.cutout = true;
        list.meshes.push_back(fence);
        Sprite3D s;
        s.pos = {-1, 0, 0};
        list.sprites3d.push_back(s);
        plan(list);
        c.change(list);
        EXPECT_EQ(passes_of(plan(list)), c.expected) << c.name;
    }
}

// Every kind of draw is placed in one list, and the scene camera is given a view that sees none of
// them.
TEST_F(ShadowPlanTest, CastersComeFromAllOpaqueCutoutAndSpriteDrawsBeforeCulling) {
    RenderList list;
    list.light.dir = {0.0f, -1.0f, 0.0f};
    list.camera.eye = {0, 2, 5};
    MeshDraw opaque = draw_of(cube, {0, 0, 0});
    MeshDraw fence = draw_of(cube, {2, 0, 0});
    fence.cutout = true;
    fence.texture = 6;
    MeshDraw glass = draw_of(cube, {0, 0, 2});
    glass.color.a = 0.5f;
    MeshDraw decal = glass;
    decal.decal = true;
    MeshDraw face = glass;
    face.face = true;
    list.meshes = {glass, opaque, decal, fence, face};
    Sprite3D s;
    s.pos = {-2, 0, 0};
    s.texture = 9;
    s.w = 1.5f;
    list.sprites3d = {s};
    list.point_lights = {light_at({0, 0, -3})};
    // A camera view that shows none of them: casters do not depend on it.
    const glm::mat4 cull = engine_render::orthographic(100, 110, 100, 110, -1, 1);
    // The orthographic box at x, y 100..110 culls every draw from the camera's opaque, cutout and
    // blended lists, yet all eight shadow passes are still planned.
    const FramePlan& p = plan(list, cull);
    EXPECT_TRUE(p.opaque.empty() && p.cutout.empty() && p.blend.empty());
    ASSERT_EQ(passes_of(p), concat(cascade_passes(), slot_passes(0)));

    // Sun straight down: the sprite without yaw turns by atan2(-0, -0).
    const glm::mat4 to_sun = sprite_quad_model(s.pos, std::atan2(-0.0f, -0.0f), s.w, s.h);
    // In each cascade the opaque cube is the only opaque caster. The glass, decal and face draws
    // cast nothing. The cutout fence keeps its texture 6, and the sprite becomes the renderer's
    // quad with texture 9 and instance flags (0, 1, 1, 255).
    for (int c = 0; c < 2; ++c) {
        const ShadowPassPlan& sp = p.shadows[c];
        ASSERT_EQ(sp.casters.size(), 1u);
        EXPECT_EQ(models(sp.casters[0]), std::vector<glm::mat4>{opaque.model});
        ASSERT_EQ(sp.cutout_casters.size(), 2u);
        EXPECT_EQ(sp.cutout_casters[0].mesh, cube);
        EXPECT_EQ(sp.cutout_casters[0].texture, 6u);
        EXPECT_EQ(models(sp.cutout_casters[0]), std::vector<glm::mat4>{fence.model});
        EXPECT_EQ(sp.cutout_casters[1].mesh, renderer->quad_mesh);
        EXPECT_EQ(sp.cutout_casters[1].texture, 9u);
        EXPECT_EQ(models(sp.cutout_casters[1]), std::vector<glm::mat4>{to_sun});
        EXPECT_EQ(renderer->plan.instances.at(sp.cutout_casters[1].first).flags, glm::vec4(0, 1, 1, 255));
    }

    // The light at z = -3 sees all three casters through face 4 (+z); the
    // sprite turns towards it.
    const ShadowPassPlan& forward = p.shadows[2 + 4];
    // Face 4 looks along +z from z = -3, and all three casters lie at z = 0 within its view.
    ASSERT_EQ(forward.casters.size(), 1u);
    ASSERT_EQ(forward.cutout_casters.size(), 2u);
    // Facing the light means taking the yaw from the sprite to the light: dx = 0 - (-2) = 2 and dz
    // = -3 - 0 = -3, giving atan2(2, -3).
    const glm::mat4 to_light = sprite_quad_model(s.pos, std::atan2(0.0f - s.pos.x, -3.0f - s.pos.z), s.w, s.h);
    const glm::mat4 got = models(forward.cutout_casters[1]).at(0);
    // The comparison is per element within 1e-6, because the planner's matrix may differ from this
    // one by rounding.
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) EXPECT_NEAR(got[col][row], to_light[col][row], 1e-6f);
}

// A second cube at x = 500 lies in no cascade and no face, so it adds no caster instance anywhere.
TEST_F(ShadowPlanTest, CastersOutsideEveryLayerDoNotCast) {
    RenderList list = cube_scene(cube);
    list.meshes.push_back(draw_of(cube, {500, 0, 0}));  // outside both cascades and the light
    const FramePlan& p = plan(list);
    // Eight passes are planned: 2 cascades and 6 faces.
    ASSERT_EQ(p.shadows.size(), 8u);
    std::uint32_t instances = 0;
    for (const ShadowPassPlan& sp : p.shadows)
        for (const Batch& b : sp.casters) instances += b.count;
    EXPECT_EQ(instances, 3u);  // the first cube in two cascades and one face
}

// The cube first fills cascades 0 and 1 and face 3, which uses camera 2 + 3 = 5. When it stops
// casting, those three layers are planned once more, empty, to clear them.
TEST_F(ShadowPlanTest, LayersWhoseCastersLeftAreClearedOnce) {
    // Frame 1 renders the cube into both cascades and face 3 of the light.
    const std::vector<Pass> held = {
        {ShadowKind::SunCascade, 0, 0}, {ShadowKind::SunCascade, 1, 1}, {ShadowKind::PointFace, 3, 5}};
    struct Case {
        const char* name;
        void (*after)(RenderList&);
        std::vector<Pass> cleared;
        // Defaults to true, so only the sprite case, whose gate stays open, skips the
        // identity-upload check.
        bool gate_closed = true;
    };
    const Case cases[] = {
        {"gate closes, a decal remains",
         [](RenderList& l) {
             l.meshes[0].decal = true;
         },
         held},
        {"gate closes, a blended draw remains", [](RenderList& l) { l.meshes[0].color.a = 0.5f; }, held},
        {"gate closes, a face draw remains", [](RenderList& l) { l.meshes[0].face = true; }, held},
        {"no mesh draw at all", [](RenderList& l) { l.meshes.clear(); }, {}},
        // The gate stays open through a far sprite: the layers' hashes change
        // and every one of them is re-rendered empty.
        {"casters moved away, gate open",
         [](RenderList& l) {
             l.meshes.clear();
             Sprite3D far;
             far.pos = {500, 0, 0};
             l.sprites3d.push_back(far);
         },
         concat(cascade_passes(), slot_passes(0)), false},
    };
    for (const Case& c : cases) {
        fresh_renderer();
        RenderList list = cube_scene(cube);
        ASSERT_EQ(plan(list).shadows.size(), 8u) << c.name;
        c.after(list);
        const FramePlan& p = plan(list);
        EXPECT_EQ(passes_of(p), c.cleared) << c.name;
        for (const ShadowPassPlan& sp : p.shadows)
            EXPECT_TRUE(sp.casters.empty() && sp.cutout_casters.empty()) << c.name << " layer " << sp.layer;
        // A closed gate computes no camera: every slot is uploaded as identity.
        if (c.gate_closed && !p.shadows.empty()) {
            for (std::size_t i = 0; i < 26; ++i) EXPECT_EQ(uploaded_camera(i), glm::mat4(1.0f)) << c.name << " " << i;
        }
        // Cleared once: the next identical frame plans nothing.
        EXPECT_TRUE(plan(list).shadows.empty()) << c.name;
    }
}

TEST_F(ShadowPlanTest, ClearedLayersAreRenderedAgainWhenTheCastersReturn) {
    RenderList list = cube_scene(cube);
    plan(list);
    RenderList decal_only = list;
    decal_only.meshes[0].decal = true;
    // Turning the cube into a decal clears the three layers that held it: two cascades and face 3.
    EXPECT_EQ(plan(decal_only).shadows.size(), 3u);
    // The same casters as before the clear: every layer is rendered again.
    EXPECT_EQ(passes_of(plan(list)), concat(cascade_passes(), slot_passes(0)));
    // An empty frame in between forgets nothing: the layers still hold the
    // cube and are cleared when only the decal remains.
    plan(RenderList{});
    // The empty list in between planned nothing and left the record of the cube in place. The
    // decal-only frame therefore clears the same three layers again.
    EXPECT_EQ(plan(decal_only).shadows.size(), 3u);
}

}  // namespace
