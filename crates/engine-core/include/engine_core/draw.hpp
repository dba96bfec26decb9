#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine_core/assets.hpp"

namespace engine_core::draw {

using assets::MeshId;
using assets::TextureId;

// One 2-D world sprite. The fields after `texture` are, in order and width,
// the sprite pipeline's 52-byte instance record.
struct SpriteDraw {
    std::optional<TextureId> texture;
    glm::vec2 pos{0.0f};
    glm::vec2 size{1.0f};
    float rot = 0.0f;
    glm::vec4 color{1.0f};
    glm::vec2 uv_min{0.0f};
    glm::vec2 uv_max{1.0f};
};

struct PointLight {
    glm::vec4 color{1.0f};
    glm::vec3 pos{0.0f};
    float intensity = 0.0f;
    float radius = 0.0f;
};

struct MeshDraw {
    glm::mat4 model{1.0f};
    glm::vec4 color{1.0f};
    MeshId mesh = 0;
    std::optional<TextureId> texture;
    bool emissive = false;
    bool decal = false;
    bool cutout = false;
    bool normal_up = false;
    bool face = false;
};

struct Sprite3D {
    // None turns the quad towards the camera.
    std::optional<float> yaw;
    glm::vec3 pos{0.0f};
    float w = 1.0f;
    float h = 1.0f;
    TextureId texture = 0;
    glm::vec4 color{1.0f};
};

struct Particle {
    glm::vec3 pos{0.0f};
    float size = 1.0f;
    float stretch = 1.0f;
    glm::vec3 dir{0.0f, 1.0f, 0.0f};
    glm::vec4 color{1.0f};
    bool additive = false;
};

struct FireEmitter {
    glm::vec3 pos{0.0f};
    float scale = 1.0f;
    float intensity = 1.0f;
};

// Screen-space rectangle: x, y of the top-left corner, width, height, in
// surface pixels with y growing downwards.
struct UiRect {
    glm::vec4 color{1.0f};
    glm::vec4 rect{0.0f};
};

struct TextDraw {
    std::string text;
    float x = 0.0f;
    float y = 0.0f;
    glm::vec4 color{1.0f};
    float size = 1.0f;
};

struct Camera3D {
    glm::vec3 eye{0.0f, 2.0f, 5.0f};
    glm::vec3 target{0.0f, 0.0f, 0.0f};
    glm::vec3 up{0.0f, 1.0f, 0.0f};
    float fovy = 1.0471976f;
    float near = 0.1f;
    float far = 1000.0f;
};

struct SunLight {
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    // The direction the light travels; unit length.
    glm::vec3 dir{-0.4319342f, -0.8638684f, -0.2591605f};
    float ambient = 0.15f;
};

struct Fog {
    glm::vec4 color{0.6f, 0.65f, 0.7f, 1.0f};
    float density = 0.0f;
};

// Everything one frame draws: per-frame lists and persistent frame settings.
struct RenderList {
    std::vector<SpriteDraw> sprites;
    std::vector<PointLight> point_lights;
    std::vector<MeshDraw> meshes;
    std::vector<Sprite3D> sprites3d;
    std::vector<Particle> particles;
    std::vector<FireEmitter> fires;
    std::vector<UiRect> ui_rects;
    std::vector<TextDraw> texts;

    glm::vec4 clear_color{0.02f, 0.03f, 0.05f, 1.0f};
    Camera3D camera;
    SunLight light;
    // Centre x, centre y, view height in world units.
    glm::vec3 camera2d{0.0f, 0.0f, 10.0f};
    // Separation, fixation distance, strength; all zero is off.
    glm::vec3 binocular{0.0f, 0.0f, 0.0f};
    Fog fog;
    float time = 0.0f;

    // Empties the eight lists, keeping their capacity; settings stay.
    void begin_frame();
};

}  // namespace engine_core::draw
