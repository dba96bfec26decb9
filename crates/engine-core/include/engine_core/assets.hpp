#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace engine_core::assets {

// Slot numbers of the asset store; two independent number spaces.
// Texture 0 is always the 1x1 white texture.
using TextureId = std::uint32_t;
using MeshId = std::uint32_t;

struct Vertex {
    glm::vec3 position{0.0f};
    glm::vec3 normal{0.0f};
    glm::vec2 uv{0.0f};
};

// A triangle mesh on the CPU side; every three indices are one triangle.
struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;

    // Upright unit quad standing on the origin, facing +Z.
    static MeshData quad_upright();
    // Square on the XZ plane centred on the origin, facing +Y.
    static MeshData plane(float size);
    // Unit cube centred on the origin, 4 vertices per face.
    static MeshData cube();
    static MeshData sphere(unsigned rings, unsigned segments, float radius);
    // Base on y = 0, apex at (0, height, 0), flat-shaded sides.
    static MeshData cone(unsigned segments, float radius, float height);
    // From y = 0 to y = height, smooth sides, capped.
    static MeshData cylinder(unsigned segments, float radius, float height);
    // Appends a disc of `segments` triangles at height y; no minimum applies.
    static void add_disc(std::vector<Vertex>& vertices, std::vector<std::uint32_t>& indices,
                         unsigned segments, bool up, float radius, float y);
};

// The renderer's texture and mesh store as the rest of the engine sees it.
class Assets {
public:
    virtual ~Assets() = default;

    // A PNG or JPEG file, loaded once per path; 0 (white) on failure.
    virtual TextureId load_texture(std::string_view path) = 0;
    // width x height RGBA8 pixels, first row at v = 0, linear filtering.
    virtual TextureId create_texture_rgba(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) = 0;
    // The same with nearest filtering and repeat addressing, for pixel art.
    virtual TextureId create_texture_pixel(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba) = 0;
    virtual MeshId create_mesh(const MeshData& mesh) = 0;
    // First primitive of the first mesh of a glTF 2.0 file; a cube on failure.
    virtual MeshId load_mesh(std::string_view path) = 0;
    virtual void free_mesh(MeshId id) = 0;
    // Id 0 and ids outside the table are ignored.
    virtual void free_texture(TextureId id) = 0;
};

}  // namespace engine_core::assets
