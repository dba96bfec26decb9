#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/vec3.hpp>

#include "engine_core/assets.hpp"
#include "engine_render/channel.hpp"
#include "engine_render/file_watcher.hpp"
#include "engine_render/gltf_mesh.hpp"
#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/device.hpp"
#include "engine_rhi/sampler.hpp"
#include "engine_rhi/texture.hpp"

namespace engine_render::gpu_assets {

using engine_core::assets::MeshData;
using engine_core::assets::MeshId;
using engine_core::assets::TextureId;

struct GpuTexture {
    // "texture-bg": the texture's view and its sampler, group 1 of the
    // textured pipelines. It keeps the view alive.
    engine_rhi::BindGroup bind_group;
    engine_rhi::Texture texture;
};

// The GPU vertex: position, normal, texture coordinate, 32 bytes.
struct GpuVertex {
    float position[3];
    float normal[3];
    float uv[2];
};
static_assert(sizeof(GpuVertex) == 32);

struct GpuMesh {
    engine_rhi::Buffer vertex_buffer;  // "mesh-vertices", GpuVertex records
    engine_rhi::Buffer index_buffer;   // "mesh-indices", u32 triangle list
    std::uint32_t index_count = 0;
    glm::vec3 center{0.0f};  // of the bounding box, local space
    float radius = 0.0f;     // largest distance of a vertex from the centre
    glm::vec3 aabb_min{0.0f};
    glm::vec3 aabb_max{0.0f};
    // x-min, x-max, y-min, y-max, z-min, z-max: a flat face lies on that
    // side of the box.
    std::array<bool, 6> flat_faces{};
};

struct HotReload {
    FileWatcher watcher;
    Receiver<std::filesystem::path> changes;
    std::unordered_set<std::string> watched;  // canonical directories handed to the watcher
};

namespace detail {
// Lets the path-text cache be probed with a string_view without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// The asset store: every GPU texture and mesh of the program, handed out as
// slot numbers. Main thread only, apart from the file watcher's own thread.
//
// Requests the GPU layer would reject never reach it:
// - a texture with a side of 0 or above the device's largest 2-D texture
//   size, or with fewer than width x height x 4 pixel bytes, becomes a 1 x 1
//   white texture with the requested sampler (one warning is logged);
// - mesh indices are kept only as whole triangles whose three indices name
//   existing vertices (one warning is logged when any are dropped).
// Either way the request gets its slot like any other.
class GpuAssets final : public engine_core::assets::Assets {
public:
    GpuAssets(engine_rhi::Device device, engine_rhi::Queue queue);
    GpuAssets(GpuAssets&&) = default;
    GpuAssets& operator=(GpuAssets&&) = default;
    GpuAssets(const GpuAssets&) = delete;
    GpuAssets& operator=(const GpuAssets&) = delete;
    ~GpuAssets() override = default;

    // Creates and fills a texture and its bind group; the slot tables are
    // not touched.
    GpuTexture make_texture_sampled(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                                    const engine_rhi::Sampler& sampler) const;
    // Puts a texture into a slot: the most recently freed one, else a new one.
    TextureId alloc_texture(GpuTexture texture);

    TextureId load_texture(std::string_view path) override;
    TextureId create_texture_rgba(std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> rgba) override;
    TextureId create_texture_pixel(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> rgba) override;
    MeshId create_mesh(const MeshData& mesh) override;
    MeshId load_mesh(std::string_view path) override;
    void free_mesh(MeshId id) override;
    void free_texture(TextureId id) override;

    // Applies the texture files that changed since the last call; once per
    // frame. Costs one non-blocking receive when nothing changed.
    void poll_hot_reload();

    // Readers treat an out-of-range or empty texture slot as slot 0 and an
    // out-of-range or empty mesh slot as absent.
    std::optional<HotReload> hot_reload;
    std::vector<std::optional<GpuTexture>> textures;
    std::vector<std::uint32_t> free_textures;  // a stack
    std::vector<std::optional<GpuMesh>> meshes;
    std::vector<std::uint32_t> free_meshes;  // a stack
    engine_rhi::Device device;
    engine_rhi::Queue queue;
    engine_rhi::BindGroupLayout texture_bgl;
    engine_rhi::Sampler linear_sampler;
    engine_rhi::Sampler nearest_sampler;
    engine_rhi::Sampler nearest_repeat_sampler;
    std::unordered_map<std::string, TextureId, detail::TextHash, std::equal_to<>> names;  // path text as given
    std::unordered_map<std::string, TextureId> paths;  // canonical file path
    TextureId white = 0;

private:
    void init_hot_reload();
    void watch_directory_of(const std::filesystem::path& canonical);
};

}  // namespace engine_render::gpu_assets
