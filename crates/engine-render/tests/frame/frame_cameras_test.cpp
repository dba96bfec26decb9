// The frame's camera rules: sun cascades, 2-D cameras, two-eye cameras and
// the composition block.
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_render/frame_cameras.hpp"
#include "engine_render/matrices.hpp"

namespace {

using engine_core::draw::Camera3D;
using namespace engine_render;

glm::vec3 project(const glm::mat4& m, const glm::vec3& p) {
    const glm::vec4 c = m * glm::vec4(p, 1.0f);
    return glm::vec3(c) / c.w;
}

bool finite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

// A zero light direction yields identity for both cascades, whatever the eye position is.
TEST(SunCascades, ZeroDirectionGivesIdentityMatrices) {
    const auto cascades = sun_cascades({3.0f, 1.0f, -2.0f}, {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(cascades[0], glm::mat4(1.0f));
    EXPECT_EQ(cascades[1], glm::mat4(1.0f));
}

// The cascade's axes, measured by moving a point away from the eye: one
// unit along the up axis moves ndc y by 1/h, one unit along the light moves
// the depth by 1/(4h - 0.1) and nothing else.
struct CascadeCase {
    const char* name;
    glm::vec3 direction;
    glm::vec3 up;
};

class SunCascadeAxes : public ::testing::TestWithParam<CascadeCase> {};

// The cascades are built from the quantised direction rather than the raw one. The expected axes
// therefore come from q, and the raw direction only picks the case.
TEST_P(SunCascadeAxes, MapTheCameraEyeIntoTheCascade) {
    const CascadeCase& c = GetParam();
    const glm::vec3 eye(1.3f, 2.0f, 5.7f);
    const auto cascades = sun_cascades(eye, c.direction);
    const glm::vec3 q = quantised_sun_direction(unit(c.direction));
    EXPECT_EQ(sun_up_axis(q), c.up);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // h is the half extent of cascade i. Each cascade is checked with its own h, so both
        // cascades must keep the same axis layout.
        const float h = sun_cascade_half_extents[i];
        // This is asserted before any projection, so a NaN matrix stops the iteration instead of
        // producing a run of confusing NEAR failures.
        ASSERT_TRUE(finite(cascades[i]));
        const glm::vec3 at_eye = project(cascades[i], eye);
        // The eye lies within one texel of the centre, 2h from the light.
        const float texel_ndc = 2.0f / sun_shadow_map_size;
        // Snapping can move the eye by up to one texel. In NDC that is 2 / sun_shadow_map_size,
        // because NDC spans 2 across the map.
        EXPECT_LE(std::fabs(at_eye.x), texel_ndc);
        EXPECT_LE(std::fabs(at_eye.y), texel_ndc);
        // The expected depth implies a near plane 0.1 from the light and a far plane at 4h, with
        // the eye 2h along the light. For example, h = 10 gives 19.9 / 39.9 ≈ 0.4987. The
        // tolerance simplifies to 1/4096 for any h.
        EXPECT_NEAR(at_eye.z, (2.0f * h - 0.1f) / (4.0f * h - 0.1f), 2.0f * h / 2048.0f / (4.0f * h));
        // Perpendicular to the light and to the up axis: the side axis.
        const glm::vec3 along_up = project(cascades[i], eye + glm::normalize(c.up - q * glm::dot(c.up, q)));
        // The up axis is made perpendicular to q before stepping one unit along it. A half extent
        // of h maps one world unit to 1/h in NDC, so h = 10 moves y by 0.1 and leaves x unchanged.
        EXPECT_NEAR(along_up.y - at_eye.y, 1.0f / h, 1e-4f);
        EXPECT_NEAR(along_up.x - at_eye.x, 0.0f, 1e-4f);
        // Stepping one unit along the light only deepens the point, by 1/(far - near) = 1/(4h -
        // 0.1).
        const glm::vec3 along_light = project(cascades[i], eye + q);
        EXPECT_NEAR(along_light.z - at_eye.z, 1.0f / (4.0f * h - 0.1f), 1e-5f);
        EXPECT_NEAR(along_light.x - at_eye.x, 0.0f, 1e-4f);
        EXPECT_NEAR(along_light.y - at_eye.y, 0.0f, 1e-4f);
    }
}

// Directions at or near vertical, including an unnormalised length-3 upward one, expect up axis z.
// The others expect y. The name lambda turns each case into its test name.
INSTANTIATE_TEST_SUITE_P(Directions, SunCascadeAxes,
                         ::testing::Values(CascadeCase{"StraightDown", {0.0f, -1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
                                           CascadeCase{"NearlyDown", {0.05f, -1.0f, 0.05f}, {0.0f, 0.0f, 1.0f}},
                                           CascadeCase{"StraightUp", {0.0f, 3.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
                                           CascadeCase{"Default", {-0.4319342f, -0.8638684f, -0.2591605f},
                                                       {0.0f, 1.0f, 0.0f}},
                                           CascadeCase{"Sideways", {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SunCascades, SnapTheEyeToWholeTexels) {
    // Whatever the eye, its projection falls on the texel grid, so shadow
    // edges stay put while the camera moves.
    const glm::vec3 dir(-0.4319342f, -0.8638684f, -0.2591605f);
    // Offsets such as 0.013 put the raw eye off the grid, so passing requires snapping, not luck.
    for (float x : {0.0f, 0.013f, 7.77f, -31.4f}) {
        const glm::vec3 eye(x, 1.5f + x * 0.5f, -x);
        const auto cascades = sun_cascades(eye, dir);
        for (int i = 0; i < 2; ++i) {
            // Scaling NDC by map_size / 2 converts it to texel units, so a whole number means the
            // eye sits on a texel boundary.
            const glm::vec3 p = project(cascades[i], eye) * (sun_shadow_map_size / 2.0f);
            EXPECT_NEAR(p.x, std::round(p.x), 0.02f) << x;
            EXPECT_NEAR(p.y, std::round(p.y), 0.02f) << x;
        }
    }
}

TEST(SunCascades, QuantiseDirectionInStepsOfOneTwoHundredth) {
    // steps is the expected vector in units of 1/200, before renormalising.
    struct Case {
        glm::vec3 in, steps;
    };
    // Halves go away from zero; the result is unit length again.
    for (const Case& c : {Case{{0.0024f, -1.0f, 0.0f}, {0.0f, -200.0f, 0.0f}},
                          Case{{0.0025f, -0.5f, -0.0025f}, {1.0f, -100.0f, -1.0f}},
                          Case{{0.6f, 0.8f, 0.0f}, {120.0f, 160.0f, 0.0f}}}) {
        // Each component rounds to a multiple of 1/200. For example, 0.0024 × 200 = 0.48 rounds to
        // 0, while ±0.0025 × 200 = ±0.5 rounds away to ±1. (0.6, 0.8, 0) becomes (120, 160, 0),
        // which is already unit length after normalising.
        const glm::vec3 q = quantised_sun_direction(c.in);
        const glm::vec3 expected = glm::normalize(c.steps);
        EXPECT_NEAR(q.x, expected.x, 1e-6f);
        EXPECT_NEAR(q.y, expected.y, 1e-6f);
        EXPECT_NEAR(q.z, expected.z, 1e-6f);
    }
}

TEST(FlatCameras, WorldCameraIsYUpAroundItsCentre) {
    // The third component acts as the view height (10) and the second argument as the aspect (2).
    // That gives half extents of 10 by 5, so the centre plus (10, 5) lands on (1, 1).
    const glm::mat4 m = camera2d_matrix({3.0f, 4.0f, 10.0f}, 2.0f);
    const glm::vec3 centre = project(m, {3.0f, 4.0f, 0.0f});
    EXPECT_NEAR(centre.x, 0.0f, 1e-6f);
    EXPECT_NEAR(centre.y, 0.0f, 1e-6f);
    const glm::vec3 top_right = project(m, {13.0f, 9.0f, 0.0f});
    EXPECT_NEAR(top_right.x, 1.0f, 1e-6f);
    EXPECT_NEAR(top_right.y, 1.0f, 1e-6f);  // y up: larger world y is higher
}

TEST(FlatCameras, UiCameraIsPixelsFromTheTopLeft) {
    const glm::mat4 m = ui_camera_matrix(200.0f, 100.0f);
    // Pixels map as x / 100 - 1 and 1 - y / 50. Depth becomes 0.5 - 0.5 z, so z = 0 sits at mid
    // depth.
    EXPECT_EQ(m[0], glm::vec4(2.0f / 200.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(m[1], glm::vec4(0.0f, -2.0f / 100.0f, 0.0f, 0.0f));
    EXPECT_EQ(m[2], glm::vec4(0.0f, 0.0f, -0.5f, 0.0f));
    EXPECT_EQ(m[3], glm::vec4(-1.0f, 1.0f, 0.5f, 1.0f));
    // The far pixel corner (200, 100) is the bottom-right of NDC, because y points down.
    const glm::vec3 corner = project(m, {200.0f, 100.0f, 0.0f});
    EXPECT_NEAR(corner.x, 1.0f, 1e-6f);
    EXPECT_NEAR(corner.y, -1.0f, 1e-6f);
}

TEST(FlatCameras, ZeroHeightCountsAsOne) {
    // A zero height would divide by zero, so it is treated as 1 and the aspect equals the width.
    EXPECT_EQ(surface_aspect(640.0f, 0.0f), 640.0f);
    EXPECT_EQ(surface_aspect(640.0f, 480.0f), 640.0f / 480.0f);
}

TEST(TwoEye, TurnsOnAboveBothThresholds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        glm::vec3 binocular;
        bool on;
    };
    // Per the cases, the magnitude of the separation (x) must exceed 0.0001 and the strength (z)
    // must exceed 0.002. A negative separation still turns the mode on, and a NaN in either leaves
    // it off.
    for (const Case& c : {Case{{0.0f, 0.0f, 0.0f}, false}, Case{{0.0001f, 2.0f, 0.5f}, false},
                          Case{{0.064f, 2.0f, 0.002f}, false}, Case{{-0.05f, 2.0f, 0.5f}, true},
                          Case{{0.00011f, 2.0f, 0.0021f}, true}, Case{{nan, 2.0f, 0.5f}, false},
                          Case{{0.064f, 2.0f, nan}, false}})
        EXPECT_EQ(two_eye_on(c.binocular), c.on) << c.binocular.x << " " << c.binocular.z;
}

TEST(TwoEye, DerivedValuesOfTheReferenceSetUp) {
    const Camera3D camera;  // eye (0, 2, 5) looking at the origin, fovy 1.0471976
    const glm::vec3 binocular(0.064f, 2.0f, 0.5f);
    const TwoEyeView v = two_eye_view(camera, binocular);
    // The angle is atan(half separation / fixation) = atan(0.032 / 2) ≈ 0.0159986.
    EXPECT_NEAR(v.angle, 0.0159986f, 1e-6f);
    const glm::vec3 r = glm::normalize(glm::cross(glm::normalize(camera.target - camera.eye), camera.up));
    // Each eye moves half the separation along r = forward × up: the left eye by -0.032 and the
    // right by +0.032.
    EXPECT_NEAR(glm::dot(v.left_eye - camera.eye, r), -0.032f, 1e-6f);
    EXPECT_NEAR(glm::dot(v.right_eye - camera.eye, r), 0.032f, 1e-6f);
    // Its length equals the sideways offset, so the eye moves along r only.
    EXPECT_NEAR(glm::length(v.left_eye - camera.eye), 0.032f, 1e-6f);
    EXPECT_NEAR(glm::distance(v.fixation_point, camera.eye), 2.0f, 1e-5f);

    const FrameCameras c = frame_cameras(camera, binocular, 1280.0f, 720.0f);
    ASSERT_TRUE(c.two_eye);
    // The culling camera: the centre camera with a field of view of 1.0791949.
    const float g = 1.0f / std::tan(1.0791949f / 2.0f);
    // 1.0791949 is fovy + 2 × angle (1.0471976 + 0.0319972). Culling is widened by twice the
    // vergence angle so both eyes' views are covered.
    const glm::mat4 widened = perspective_reversed(1.0791949f, 1280.0f / 720.0f, camera.near);
    EXPECT_NEAR(widened[1][1], g, 1e-6f);
    const glm::mat4 expected_cull = widened * look_at(camera.eye, camera.target, camera.up);
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) EXPECT_NEAR(c.cull_view_proj[col][row], expected_cull[col][row], 1e-5f);

    // Both eyes look at the fixation point, which lands in the middle of
    // both pictures; the centre camera is the render list's.
    for (const SceneCamera* eye : {&c.first, &c.right}) {
        // Each eye's matrix aims at the fixation point, so the point projects to the NDC centre.
        const glm::vec3 f = project(eye->view_proj, v.fixation_point);
        EXPECT_NEAR(f.x, 0.0f, 1e-5f);
        EXPECT_NEAR(f.y, 0.0f, 1e-5f);
        EXPECT_EQ(eye->record.target, v.fixation_point);
        EXPECT_EQ(eye->record.fovy, camera.fovy);
    }
    EXPECT_EQ(c.first.record.eye, v.left_eye);
    EXPECT_EQ(c.right.record.eye, v.right_eye);
    // The centre camera keeps the caller's eye and target unchanged.
    EXPECT_EQ(c.center.record.eye, camera.eye);
    EXPECT_EQ(c.center.record.target, camera.target);
}

TEST(TwoEye, NegativeSeparationSwapsTheEyesAndNarrowsCulling) {
    const Camera3D camera;
    const TwoEyeView v = two_eye_view(camera, {-0.064f, 2.0f, 0.5f});
    // With negative separation the left eye lands on the +r side and the angle turns negative.
    EXPECT_NEAR(glm::dot(v.left_eye - camera.eye, v.right), 0.032f, 1e-6f);
    EXPECT_NEAR(v.angle, -0.0159986f, 1e-6f);
    const FrameCameras c = frame_cameras(camera, {-0.064f, 2.0f, 0.5f}, 100.0f, 100.0f);
    // Negative separation narrows the culling field of view by twice the angle's magnitude.
    const glm::mat4 narrowed = perspective_reversed(camera.fovy - 2.0f * 0.0159986f, 1.0f, camera.near);
    const glm::mat4 expected = narrowed * look_at(camera.eye, camera.target, camera.up);
    EXPECT_NEAR(c.cull_view_proj[1][1], expected[1][1], 1e-5f);
    EXPECT_NEAR(c.cull_view_proj[0][0], expected[0][0], 1e-5f);
    // A tolerance of 0 makes this an exact check that the signed separation passes through.
    EXPECT_NEAR(c.params.sep, -0.064f, 0.0f);
}

TEST(TwoEye, MonoCamerasAreTheRenderListCamera) {
    Camera3D camera;
    camera.eye = {1.0f, 1.0f, 1.0f};
    const FrameCameras c = frame_cameras(camera, {0.0f, 0.0f, 0.0f}, 640.0f, 0.0f);
    EXPECT_FALSE(c.two_eye);
    // In mono mode, culling and the first camera share one matrix.
    EXPECT_EQ(c.cull_view_proj, c.first.view_proj);
    EXPECT_EQ(c.first.record.eye, camera.eye);
    // Height 0 counts as 1: aspect = width / 1.
    const glm::mat4 expected = perspective_reversed(camera.fovy, 640.0f, camera.near) *
                               look_at(camera.eye, camera.target, camera.up);
    EXPECT_EQ(c.first.view_proj, expected);
}

TEST(TwoEye, CompositionParameters) {
    const Camera3D camera;
    const Params p = two_eye_params(camera, {0.064f, 2.0f, 0.5f}, 720.0f);
    // f_px = (720 / 2) / tan(fovy / 2) = 360 / 0.57735 ≈ 623.538. It is the focal length in pixels
    // of the given height.
    EXPECT_NEAR(p.f_px, 623.538f, 1e-3f);
    EXPECT_EQ(p.fixation, 2.0f);
    // The ghost weight is half the strength: 0.5 gives 0.25.
    EXPECT_EQ(p.ghost, 0.25f);
    EXPECT_EQ(p.near, camera.near);
    EXPECT_EQ(p.sep, 0.064f);
    EXPECT_EQ(p.tol_lo, 5.0f);
    EXPECT_EQ(p.tol_hi, 16.0f);
    EXPECT_EQ(p.dominant, 0.0f);

    struct Case {
        float fixation, strength, fix, ghost;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Per the cases, the ghost is strength / 2 capped at 0.5 (3 gives 0.5, 0.4 gives 0.2). A
    // fixation of zero, a negative fixation or NaN becomes 0.05.
    for (const Case& c : {Case{2.0f, 3.0f, 2.0f, 0.5f}, Case{2.0f, 0.4f, 2.0f, 0.2f}, Case{0.0f, 1.0f, 0.05f, 0.5f},
                          Case{-3.0f, 1.0f, 0.05f, 0.5f}, Case{nan, 1.0f, 0.05f, 0.5f}}) {
        const Params q = two_eye_params(camera, {0.064f, c.fixation, c.strength}, 720.0f);
        EXPECT_FLOAT_EQ(q.fixation, c.fix) << c.fixation;
        EXPECT_FLOAT_EQ(q.ghost, c.ghost) << c.strength;
        // two_eye_view applies the same fixation fallback as the parameters, so the eyes converge
        // where the composition expects.
        EXPECT_FLOAT_EQ(two_eye_view(camera, {0.064f, c.fixation, c.strength}).fixation, c.fix);
    }
}

}  // namespace
