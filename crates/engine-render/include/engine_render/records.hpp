#pragma once

// The byte layouts the renderer's pipelines read: per-vertex and
// per-instance records and the uniform blocks. All fields are little-endian
// 32-bit floats; matrices are 4x4 column-major (clip = M x p).

#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine_render/frame_layout.hpp"

namespace engine_render {

// Per-instance record of the mesh, decal, blend, cutout and shadow pipelines
// (shader locations 3..8).
struct MeshInstance {
    glm::mat4 model{1.0f};
    glm::vec4 color{1.0f};
    // x emissive, y cutout, z normal-up (each 0 or 1), w point-light bitmask.
    glm::vec4 flags{0.0f, 0.0f, 0.0f, 255.0f};
};
static_assert(sizeof(MeshInstance) == 96);
static_assert(offsetof(MeshInstance, model) == 0);
static_assert(offsetof(MeshInstance, color) == 64);
static_assert(offsetof(MeshInstance, flags) == 80);

// Per-instance record of the sprite pipeline: world sprites and UI quads.
struct SpriteInstance {
    glm::vec2 pos{0.0f};  // quad centre
    glm::vec2 size{1.0f};
    float rot = 0.0f;  // radians
    glm::vec4 color{1.0f};
    glm::vec2 uv_min{0.0f};
    glm::vec2 uv_max{1.0f};
};
static_assert(sizeof(SpriteInstance) == 52);
static_assert(offsetof(SpriteInstance, pos) == 0);
static_assert(offsetof(SpriteInstance, size) == 8);
static_assert(offsetof(SpriteInstance, rot) == 16);
static_assert(offsetof(SpriteInstance, color) == 20);
static_assert(offsetof(SpriteInstance, uv_min) == 36);
static_assert(offsetof(SpriteInstance, uv_max) == 44);

struct ParticleInstance {
    glm::vec3 pos{0.0f};
    float size = 1.0f;
    glm::vec4 color{1.0f};
    float stretch = 1.0f;
    glm::vec3 dir{0.0f};
};
static_assert(sizeof(ParticleInstance) == 48);
static_assert(offsetof(ParticleInstance, pos) == 0);
static_assert(offsetof(ParticleInstance, size) == 12);
static_assert(offsetof(ParticleInstance, color) == 16);
static_assert(offsetof(ParticleInstance, stretch) == 32);
static_assert(offsetof(ParticleInstance, dir) == 36);

// Bytes 20..31 are padding and always written as zero.
struct FireInstance {
    glm::vec3 pos{0.0f};  // base of the fire
    float scale = 1.0f;
    float intensity = 1.0f;
    float padding[3] = {0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(FireInstance) == 32);
static_assert(offsetof(FireInstance, pos) == 0);
static_assert(offsetof(FireInstance, scale) == 12);
static_assert(offsetof(FireInstance, intensity) == 16);

// One point light as the mesh shader reads it (not the render-list record).
struct GpuPointLight {
    glm::vec4 pos_radius{0.0f};
    glm::vec4 color_intensity{0.0f};
    // x = shadow slot (below point_shadow_slots) or -1, y = near distance of the cube faces.
    glm::vec4 shadow{-1.0f, 0.1f, 0.0f, 0.0f};
};
static_assert(sizeof(GpuPointLight) == 48);

// The scene uniform block of the mesh, billboard and fire shaders.
struct Globals {
    glm::mat4 view_proj{1.0f};
    glm::vec4 camera_pos{0.0f};
    glm::vec4 light_dir{0.0f};
    glm::vec4 light_color{0.0f};
    glm::vec4 fog_color{0.0f};
    glm::vec4 point_pos{0.0f};
    glm::vec4 point_color{0.0f};
    glm::vec4 cam_right{0.0f};
    glm::vec4 cam_up{0.0f};
    glm::vec4 time{0.0f};
    glm::mat4 sun_view_proj[sun_cascade_count]{glm::mat4{1.0f}, glm::mat4{1.0f}};
    GpuPointLight lights[max_point_lights]{};
    glm::vec4 sun_extents{0.0f};
};
static_assert(sizeof(Globals) == 736);
static_assert(offsetof(Globals, view_proj) == 0);
static_assert(offsetof(Globals, camera_pos) == 64);
static_assert(offsetof(Globals, light_dir) == 80);
static_assert(offsetof(Globals, light_color) == 96);
static_assert(offsetof(Globals, fog_color) == 112);
static_assert(offsetof(Globals, point_pos) == 128);
static_assert(offsetof(Globals, point_color) == 144);
static_assert(offsetof(Globals, cam_right) == 160);
static_assert(offsetof(Globals, cam_up) == 176);
static_assert(offsetof(Globals, time) == 192);
static_assert(offsetof(Globals, sun_view_proj) == 208);
static_assert(offsetof(Globals, lights) == 336);
static_assert(offsetof(Globals, sun_extents) == 720);

struct ShadowCamera {
    glm::mat4 view_proj{1.0f};
};
static_assert(sizeof(ShadowCamera) == 64);

// The two-eye composition block.
struct Params {
    float fixation = 0.0f;
    float ghost = 0.0f;
    float near = 0.0f;
    float f_px = 0.0f;
    float sep = 0.0f;
    float tol_lo = 0.0f;
    float tol_hi = 0.0f;
    float dominant = 0.0f;
};
static_assert(sizeof(Params) == 32);
static_assert(offsetof(Params, dominant) == 28);

}  // namespace engine_render
