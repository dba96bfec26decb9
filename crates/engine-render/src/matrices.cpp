/*
 * Builds view and projection matrices column by column, in glm's column-major layout: a
 * right-handed look-at down -Z, an infinite reversed-depth perspective and a [0, 1] orthographic
 * projection.
 */
#include "engine_render/matrices.hpp"

#include <cmath>

#include <glm/geometric.hpp>

namespace engine_render {

glm::vec3 unit(const glm::vec3& v) {
    // A zero, infinite or NaN length fails this test and gives the zero vector instead of NaN.
    const float inv = 1.0f / glm::length(v);
    if (!(std::isfinite(inv) && inv > 0.0f)) return glm::vec3(0.0f);
    return v * inv;
}

glm::mat4 look_at(const glm::vec3& eye, const glm::vec3& target, const glm::vec3& up) {
    const glm::vec3 f = glm::normalize(target - eye);
    const glm::vec3 s = glm::normalize(glm::cross(f, up));
    const glm::vec3 u = glm::cross(s, f);
    glm::mat4 m(1.0f);
    m[0] = {s.x, u.x, -f.x, 0.0f};
    m[1] = {s.y, u.y, -f.y, 0.0f};
    m[2] = {s.z, u.z, -f.z, 0.0f};
    m[3] = {-glm::dot(s, eye), -glm::dot(u, eye), glm::dot(f, eye), 1.0f};
    return m;
}

glm::mat4 perspective_reversed(float fovy, float aspect, float near) {
    const float g = 1.0f / std::tan(fovy / 2.0f);
    glm::mat4 m(0.0f);
    m[0] = {g / aspect, 0.0f, 0.0f, 0.0f};
    m[1] = {0.0f, g, 0.0f, 0.0f};
    // Depth is near / -z: 1 at the near plane, 0.01 at z = -10 with near 0.1, and it nears 0 far
    // away.
    m[2] = {0.0f, 0.0f, 0.0f, -1.0f};
    m[3] = {0.0f, 0.0f, near, 0.0f};
    return m;
}

glm::mat4 orthographic(float left, float right, float bottom, float top, float near, float far) {
    const float a = 1.0f / (right - left);
    const float b = 1.0f / (top - bottom);
    const float r = 1.0f / (near - far);
    glm::mat4 m(0.0f);
    m[0] = {2.0f * a, 0.0f, 0.0f, 0.0f};
    m[1] = {0.0f, 2.0f * b, 0.0f, 0.0f};
    // Depth is r * (z + near): 0 at z = -near and 1 at z = -far.
    m[2] = {0.0f, 0.0f, r, 0.0f};
    m[3] = {-(left + right) * a, -(top + bottom) * b, r * near, 1.0f};
    return m;
}

}  // namespace engine_render
