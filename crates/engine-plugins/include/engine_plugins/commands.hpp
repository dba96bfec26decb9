#pragma once

// The requests a plugin queues during a call, as plain values.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace engine_plugins {

struct DrawCmd {
    struct Sprite {
        glm::vec4 color{1.0f};
        float x = 0.0f;
        float y = 0.0f;
        float w = 0.0f;
        float h = 0.0f;
        float rot = 0.0f;
    };
    struct Rect {
        glm::vec4 color{1.0f};
        float x = 0.0f;
        float y = 0.0f;
        float w = 0.0f;
        float h = 0.0f;
    };
    struct Text {
        // In the plugin's PluginState::draw_texts until its next call.
        std::string_view text;
        glm::vec4 color{1.0f};
        float x = 0.0f;
        float y = 0.0f;
        // 1.0 is the 8-pixel font size.
        float size = 1.0f;
    };

    std::variant<Sprite, Rect, Text> cmd;
};

struct MeshCmd {
    enum class Kind : std::uint8_t { Normal, Face };

    // Column-major, exactly as read from guest memory.
    std::array<float, 16> model{};
    glm::vec4 color{1.0f};
    std::uint32_t mesh = 0;
    // 0 means no texture.
    std::uint32_t texture = 0;
    bool emissive = false;
    bool decal = false;
    Kind kind = Kind::Normal;
};

struct Sprite3DCmd {
    // Bottom centre.
    glm::vec3 pos{0.0f};
    float w = 0.0f;
    float h = 0.0f;
    std::uint32_t texture = 0;
    glm::vec4 color{1.0f};
    // Used when not a billboard.
    float yaw = 0.0f;
    bool billboard = false;
};

struct ParticleCmd {
    glm::vec3 pos{0.0f};
    float size = 0.0f;
    float stretch = 0.0f;
    glm::vec3 dir{0.0f, 1.0f, 0.0f};
    glm::vec4 color{1.0f};
    bool additive = false;
};

struct PendingTex {
    // RGBA8 rows, w * h * 4 bytes when the guest range was readable, else empty.
    std::vector<std::uint8_t> data;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    // Nearest-neighbour sampling with repeat, for pixel art.
    bool pixel = false;
};

// A retained draw, re-emitted every frame until released.
struct Retained {
    // Meshes are always of kind normal.
    struct Mesh {
        MeshCmd cmd;
    };
    struct Sprite {
        Sprite3DCmd cmd;
    };

    std::variant<Mesh, Sprite> draw;
};

struct AudioCmd {
    struct PlaySound {
        std::string name;
    };
    struct PlaySoundAt {
        glm::vec3 pos{0.0f};
        std::string name;
    };
    struct PlayLoopAt {
        std::uint32_t handle = 0;
        glm::vec3 pos{0.0f};
        std::string name;
    };
    struct MoveSound {
        std::uint32_t handle = 0;
        glm::vec3 pos{0.0f};
        float occlusion = 0.0f;
    };
    struct StopSound {
        std::uint32_t handle = 0;
    };
    struct PlayMusic {
        std::string name;
    };
    // Both levels already limited to 0..1.
    struct SetVolume {
        float sfx = 0.0f;
        float music = 0.0f;
    };

    // The alternative's index is the request's 32-bit tag (PlaySound 0 ... SetVolume 6).
    std::variant<PlaySound, PlaySoundAt, PlayLoopAt, MoveSound, StopSound, PlayMusic, SetVolume> cmd;

    std::uint32_t tag() const { return static_cast<std::uint32_t>(cmd.index()); }
};

}  // namespace engine_plugins
