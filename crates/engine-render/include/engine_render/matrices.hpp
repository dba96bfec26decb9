#pragma once

// The renderer's matrix forms: column-major, clip = M x p, right-handed
// world with y up.

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace engine_render {

// v x (1 / |v|) when 1 / |v| is a finite number above 0, else (0, 0, 0).
glm::vec3 unit(const glm::vec3& v);
// Look-at view of (eye, target, up).
glm::mat4 look_at(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up);
// Scene perspective with reversed depth and no far plane: depth = near / distance.
glm::mat4 perspective_reversed(float fovy, float aspect, float near);
// Orthographic projection with depth 0 at near and 1 at far.
glm::mat4 orthographic(float left, float right, float bottom, float top, float near, float far);

}  // namespace engine_render
