// Filling the scene uniform block from the render list and the cameras.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <glm/geometric.hpp>

#include "engine_render/renderer.hpp"
#include "render_support.hpp"

using engine_core::draw::PointLight;
using engine_core::draw::RenderList;
using engine_render::build_globals;
using engine_render::CameraRecord;
using engine_render::Globals;

namespace {

// The two cascades get different scales so the equality checks show each one landed in its own
// slot, not a single one copied twice.
const std::array<glm::mat4, 2> kCascades = {glm::mat4(2.0f), glm::mat4(3.0f)};
const glm::mat4 kViewProj(5.0f);

// Pins the view-projection and both cascades so each test varies only the render list, the lights
// and the camera; a default-constructed camera is used unless one is passed.
Globals globals_of(const RenderList& list, const std::vector<PointLight>& lights, CameraRecord camera = {}) {
    return build_globals(camera, list, kViewProj, kCascades, lights);
}

PointLight light(float x, float radius = 3.0f) {
    PointLight l;
    l.pos = {x, 1.0f, 2.0f};
    l.color = {0.1f, 0.2f, 0.3f, 0.9f};
    l.intensity = 1.5f;
    l.radius = radius;
    return l;
}

// Worked case: the sun direction (0, -3, 4) normalises to (0, -0.6, 0.8), the light alpha 0.25 is
// replaced by the ambient 0.3, and the fog alpha 0.5 by the density 0.05.
TEST(BuildGlobals, CopiesMatricesCameraSunFogAndTime) {
    RenderList list;
    list.light.dir = {0.0f, -3.0f, 4.0f};  // length 5
    list.light.color = {0.9f, 0.8f, 0.7f, 0.25f};
    list.light.ambient = 0.3f;
    list.fog.color = {0.1f, 0.2f, 0.3f, 0.5f};
    list.fog.density = 0.05f;
    list.time = 12.5f;
    CameraRecord cam;
    cam.eye = {1.0f, 2.0f, 3.0f};
    cam.target = {1.0f, 2.0f, -7.0f};  // looking along -z
    cam.up = {0.0f, 1.0f, 0.0f};
    const Globals g = globals_of(list, {light(0)}, cam);
    EXPECT_EQ(g.view_proj, kViewProj);
    EXPECT_EQ(g.sun_view_proj[0], kCascades[0]);
    EXPECT_EQ(g.sun_view_proj[1], kCascades[1]);
    EXPECT_EQ(g.sun_extents, glm::vec4(12.0f, 45.0f, 0.0f, 0.0f));
    EXPECT_EQ(g.camera_pos, glm::vec4(1.0f, 2.0f, 3.0f, 0.0f));
    EXPECT_NEAR(g.light_dir.x, 0.0f, 1e-7f);
    EXPECT_NEAR(g.light_dir.y, -0.6f, 1e-6f);
    EXPECT_NEAR(g.light_dir.z, 0.8f, 1e-6f);
    EXPECT_EQ(g.light_dir.w, 0.0f);
    EXPECT_EQ(g.light_color, glm::vec4(0.9f, 0.8f, 0.7f, 0.3f)) << "alpha carries the ambient level";
    EXPECT_EQ(g.fog_color, glm::vec4(0.1f, 0.2f, 0.3f, 0.05f)) << "alpha carries the density";
    // Looking along -z with up +y gives a right vector of +x and an up vector of +y.
    EXPECT_NEAR(glm::distance(glm::vec3(g.cam_right), glm::vec3(1, 0, 0)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(glm::vec3(g.cam_up), glm::vec3(0, 1, 0)), 0.0f, 1e-6f);
    EXPECT_EQ(g.cam_right.w, 0.0f);
    // time.x is the list's time and time.y the number of point lights passed in, one here.
    EXPECT_EQ(g.time, glm::vec4(12.5f, 1.0f, 0.0f, 0.0f));
}

// With no lights, the single-light fields fall back to fixed defaults, and every one of the eight
// slots is zeroed with a shadow slot of -1.
TEST(BuildGlobals, ZeroLightsGiveTheDefaults) {
    const Globals g = globals_of(RenderList{}, {});
    EXPECT_EQ(g.time.y, 0.0f);
    EXPECT_EQ(g.point_pos, glm::vec4(0.0f, 0.0f, 0.0f, 8.0f));
    EXPECT_EQ(g.point_color, glm::vec4(1.0f, 0.6f, 0.2f, 0.0f));
    for (const auto& l : g.lights) {
        EXPECT_EQ(l.pos_radius, glm::vec4(0.0f));
        EXPECT_EQ(l.color_intensity, glm::vec4(0.0f));
        EXPECT_EQ(l.shadow, glm::vec4(-1.0f, 0.1f, 0.0f, 0.0f));
    }
}

// Five lights fill the first five entries, but only the first four get shadow slots 0 to 3, so the
// fifth reads -1 like the empty ones.
TEST(BuildGlobals, FiveLightsGetSlotsZeroToThreeThenNone) {
    std::vector<PointLight> lights;
    for (int i = 0; i < 5; ++i) lights.push_back(light(float(i)));
    const Globals g = globals_of(RenderList{}, lights);
    EXPECT_EQ(g.time.y, 5.0f);
    const float slots[8] = {0, 1, 2, 3, -1, -1, -1, -1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(g.lights[i].shadow, glm::vec4(slots[i], 0.1f, 0.0f, 0.0f)) << i;
        if (i < 5) {
            EXPECT_EQ(g.lights[i].pos_radius, glm::vec4(float(i), 1.0f, 2.0f, 3.0f)) << i;
            EXPECT_EQ(g.lights[i].color_intensity, glm::vec4(0.1f, 0.2f, 0.3f, 1.5f)) << i;
        } else {
            EXPECT_EQ(g.lights[i].pos_radius, glm::vec4(0.0f)) << i;
            EXPECT_EQ(g.lights[i].color_intensity, glm::vec4(0.0f)) << i;
        }
    }
    // The single-light fields mirror light 0: x 0, radius 3, intensity 1.5.
    EXPECT_EQ(g.point_pos, glm::vec4(0.0f, 1.0f, 2.0f, 3.0f));
    EXPECT_EQ(g.point_color, glm::vec4(0.1f, 0.2f, 0.3f, 1.5f));
}

// Two floors apply: the uploaded radius never drops below 0.2, while the single-light field's
// floor is 0.001. NaN and negative radii land on the floors, and 4 passes through unchanged.
TEST(BuildGlobals, RadiusFloorsAndNotANumber) {
    struct Case {
        float radius, uploaded, compat;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.1f, 0.2f, 0.1f}, {0.0005f, 0.2f, 0.001f}, {nan, 0.2f, 0.001f}, {4.0f, 4.0f, 4.0f},
                          {-1.0f, 0.2f, 0.001f}};
    for (const Case& c : cases) {
        const Globals g = globals_of(RenderList{}, {light(0, c.radius)});
        EXPECT_EQ(g.lights[0].pos_radius.w, c.uploaded) << c.radius;
        EXPECT_EQ(g.point_pos.w, c.compat) << c.radius;
    }
}

// A zero light direction and a camera whose eye equals its target yield zero vectors rather than
// non-finite ones.
TEST(BuildGlobals, DegenerateDirectionsBecomeZero) {
    RenderList list;
    list.light.dir = {0.0f, 0.0f, 0.0f};
    CameraRecord cam;
    cam.eye = cam.target = {1.0f, 1.0f, 1.0f};
    Globals g = globals_of(list, {}, cam);
    EXPECT_EQ(g.light_dir, glm::vec4(0.0f));
    EXPECT_EQ(g.cam_right, glm::vec4(0.0f));
    EXPECT_EQ(g.cam_up, glm::vec4(0.0f));
    // Up parallel to the view direction: no right vector.
    cam.target = {1.0f, 5.0f, 1.0f};
    // An infinite component is treated like a zero direction, so no inf or NaN reaches the block.
    list.light.dir = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
    g = globals_of(list, {}, cam);
    EXPECT_EQ(g.light_dir, glm::vec4(0.0f));
    EXPECT_EQ(g.cam_right, glm::vec4(0.0f));
    // A tiny but valid direction is scaled up to unit length.
    list.light.dir = {0.0f, -1e-10f, 0.0f};
    // The direction is still non-zero at -1e-10, so it is normalised to length one rather than
    // being zeroed.
    g = globals_of(list, {}, cam);
    EXPECT_NEAR(g.light_dir.y, -1.0f, 1e-6f);
    EXPECT_EQ(g.light_dir.x, 0.0f);
}

class UploadGlobals : public render_test::RendererTest {};

// upload_globals_to must write exactly the bytes build_globals returns, starting at offset 0.
// CopySrc is set so read_buffer can copy the buffer back for comparison.
TEST_F(UploadGlobals, WritesTheWholeBlockAtOffsetZero) {
    make_renderer(8, 8);
    RenderList list;
    list.time = 3.0f;
    const std::vector<PointLight> lights = {light(1), light(2)};
    const CameraRecord cam;
    // A readable stand-in for "globals", with room behind the block.
    const auto target = device().create_buffer(
        {.label = "globals-copy",
         .size = 1024,
         .usage = engine_rhi::BufferUsages::Uniform | engine_rhi::BufferUsages::CopyDst | engine_rhi::BufferUsages::CopySrc});
    renderer->upload_globals_to(gpu, target, cam, list, kViewProj, kCascades, lights);
    const auto bytes = read_buffer(target);
    ASSERT_EQ(bytes.size(), 1024u);
    const Globals want = build_globals(cam, list, kViewProj, kCascades, lights);
    // The comparison covers all 736 bytes of the struct, so every field must match bit for bit,
    // not just approximately.
    EXPECT_EQ(std::memcmp(bytes.data(), &want, sizeof want), 0);
    // Pins the block size, so any change to the Globals layout fails here.
    EXPECT_EQ(sizeof want, 736u);
}

}  // namespace
