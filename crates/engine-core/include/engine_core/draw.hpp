#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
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

// The most point lights a frame holds: the renderer lights this many, and
// the plugins' host keeps no more.
inline constexpr std::size_t max_point_lights = 8;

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
    // Bytes kept by the render list (RenderList::store_text) until its next
    // begin_frame, or text that outlives the frame.
    std::string_view text;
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

// Storage for the bytes of a frame's texts. What it hands out stays in place
// until `rewind`, which keeps the blocks for the next frame, so that a steady
// frame copies its texts without allocating. Blocks are never resized: each
// text lies in one block, and a text longer than a block gets a block of its
// own size.
class TextArena {
public:
    static constexpr std::size_t BLOCK_SIZE = 4096;

    TextArena() = default;
    // A copy would hand out views into the original's blocks.
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    TextArena(TextArena&& other) noexcept;
    TextArena& operator=(TextArena&& other) noexcept;
    ~TextArena() = default;

    // A copy of `text` that stays valid until `rewind` or destruction.
    std::string_view store(std::string_view text);
    // Forgets everything handed out; the blocks stay for reuse.
    void rewind();
    // Bytes held in blocks.
    std::size_t capacity() const;

private:
    // `n` bytes in one block, with the lifetime of a stored text.
    std::span<char> allocate(std::size_t n);

    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    // The block being filled and the bytes used in it.
    std::size_t current_ = 0;
    std::size_t used_ = 0;
};

// The frame settings and lists of a render list; see RenderList.
struct RenderListFields {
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
};

// Everything one frame draws: per-frame lists and persistent frame settings.
// The render list also owns the bytes of the frame's texts.
struct RenderList : RenderListFields {
    RenderList() = default;
    // A copy holds its own copies of the texts.
    RenderList(const RenderList& other);
    RenderList& operator=(const RenderList& other);
    // Moving keeps the text bytes where they are, so the views stay valid.
    RenderList(RenderList&&) noexcept = default;
    RenderList& operator=(RenderList&&) noexcept = default;
    ~RenderList() = default;

    // Empties the eight lists, keeping their capacity, and releases the
    // texts' bytes, keeping their storage; settings stay.
    void begin_frame();

    // Copies `text` into the render list's storage for the frame's texts; the
    // view stays valid until the next begin_frame.
    std::string_view store_text(std::string_view text) { return text_bytes_.store(text); }

private:
    TextArena text_bytes_;
};

}  // namespace engine_core::draw
