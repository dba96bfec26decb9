#pragma once

// The cameras of one frame, derived from the render list and the surface
// size: the sun's two shadow cascades, the mono or two-eye scene cameras, the
// 2-D world camera and the UI camera.

#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine_core/draw.hpp"
#include "engine_render/records.hpp"

namespace engine_render {

// Half-sides of the two sun cascades and the sun shadow map's width.
inline constexpr float sun_cascade_half_extents[sun_cascade_count] = {12.0f, 45.0f};
inline constexpr float sun_shadow_map_size = 2048.0f;

// The light direction quantised to steps of 1/200 per component, then made
// unit again, so that small wobbles of the sun do not move every shadow.
glm::vec3 quantised_sun_direction(const glm::vec3& unit_direction);
// (0, 0, 1) when the sun is (nearly) vertical, else (0, 1, 0).
glm::vec3 sun_up_axis(const glm::vec3& quantised_direction);
// The two cascade matrices around the camera eye, snapped to whole texels
// so that the shadow edges do not crawl as the camera moves. Both are the
// identity when the light direction is zero.
SunCascades sun_cascades(const glm::vec3& eye, const glm::vec3& light_direction);

// y-up world units centred on (x, y) with the given view height.
glm::mat4 camera2d_matrix(const glm::vec3& camera2d, float aspect);
// Pixels from the top-left corner, y down.
glm::mat4 ui_camera_matrix(float width, float height);

// Width over height, with a height of 0 counting as 1.
float surface_aspect(float width, float height);

// Two-eye mode: on when |separation| > 0.0001 and strength > 0.002 (NaN is off).
bool two_eye_on(const glm::vec3& binocular);

// What the two eyes are derived from the centre camera.
struct TwoEyeView {
    float fixation = 0.0f;  // max(fixation distance, 0.05)
    float half = 0.0f;      // half the separation, signed
    float angle = 0.0f;     // convergence angle atan(half / fixation)
    glm::vec3 forward{0.0f};
    glm::vec3 right{0.0f};
    glm::vec3 left_eye{0.0f};
    glm::vec3 right_eye{0.0f};
    glm::vec3 fixation_point{0.0f};
};
TwoEyeView two_eye_view(const engine_core::draw::Camera3D& camera, const glm::vec3& binocular);

// The composition block of a two-eye frame; `height` is the surface height.
Params two_eye_params(const engine_core::draw::Camera3D& camera, const glm::vec3& binocular, float height);

// The frame's scene cameras. In mono mode only `cull_view_proj` and `first`
// are meaningful (and the same camera); in two-eye mode `first` is the left
// eye, `center` the render list's camera and `right` the right eye, while the
// culling camera is the centre one with its field of view widened by twice
// the convergence angle.
struct SceneCamera {
    engine_core::draw::Camera3D record;
    glm::mat4 view_proj{1.0f};
};
struct FrameCameras {
    bool two_eye = false;
    glm::mat4 cull_view_proj{1.0f};
    SceneCamera first;
    SceneCamera center;
    SceneCamera right;
    Params params;
};
FrameCameras frame_cameras(const engine_core::draw::Camera3D& camera, const glm::vec3& binocular, float width,
                           float height);

}  // namespace engine_render
