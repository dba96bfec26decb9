/*
 * Owns the GPU copies of textures and meshes, handing out numeric ids that index slot tables. The
 * constructor builds the texture bind group layout and three samplers, starts hot reload, and then
 * allocates the white texture, which needs that layout and the linear sampler. Each texture goes
 * through make_texture_sampled and each mesh through create_mesh before put_in_slot stores it.
 * Input that cannot be used is replaced rather than refused: a white pixel for a bad texture, a
 * repaired index list for bad indices, and a cube for a mesh file that fails to load. Freed ids go
 * on per-kind stacks and are reused last-in-first-out.
 */
#include "engine_render/gpu_assets.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "engine_core/log.hpp"
#include "gpu_assets_log.hpp"
#include "mesh_bounds.hpp"
#include "mesh_indices.hpp"

namespace engine_render::gpu_assets {

using namespace engine_rhi;

namespace {

// One opaque white RGBA pixel, used for the default texture and for every texture rejected in
// make_texture_sampled.
constexpr std::uint8_t WHITE_PIXEL[4] = {255, 255, 255, 255};

// Builds a sampler that uses one address mode on all three axes and one filter for magnification,
// minification and mipmaps, with no depth comparison and an anisotropy clamp of 1.
SamplerDescriptor sampler_desc(const char* label, AddressMode address, FilterMode filter) {
    SamplerDescriptor d;
    d.label = label;
    d.address_mode_u = d.address_mode_v = d.address_mode_w = address;
    d.mag_filter = d.min_filter = d.mipmap_filter = filter;
    d.lod_min_clamp = 0.0f;
    d.lod_max_clamp = 32.0f;
    d.compare = std::nullopt;
    d.anisotropy_clamp = 1;
    return d;
}

// Takes a slot for `value`: the most recently freed one, else a new one.
template <class T>
std::uint32_t put_in_slot(std::vector<std::optional<T>>& table, std::vector<std::uint32_t>& free_stack, T value) {
    // The last freed id is reused first. After freeing ids 3 and then 5, the next two allocations
    // get 5 and then 3.
    if (!free_stack.empty()) {
        std::uint32_t id = free_stack.back();
        free_stack.pop_back();
        table[id].reset();  // release whatever might still be there first
        table[id].emplace(std::move(value));
        return id;
    }
    // With no freed slot, the value is appended and its index becomes the id.
    table.emplace_back(std::move(value));
    return static_cast<std::uint32_t>(table.size() - 1);
}

}  // namespace

// The layout and samplers must exist before the white texture is made, because
// make_texture_sampled binds texture_bgl and linear_sampler.
GpuAssets::GpuAssets(Device device_, Queue queue_) : device(std::move(device_)), queue(std::move(queue_)) {
    texture_bgl = device.create_bind_group_layout({
        .label = "texture-bgl",
        .entries =
            {
                {.binding = 0,
                 .visibility = ShaderStages::Fragment,
                 .type = TextureBindingLayout{.sample_type = TextureSampleType::Float,
                                              .view_dimension = TextureViewDimension::D2,
                                              .multisampled = false}},
                {.binding = 1,
                 .visibility = ShaderStages::Fragment,
                 .type = SamplerBindingLayout{.type = SamplerBindingType::Filtering}},
            },
    });
    linear_sampler = device.create_sampler(sampler_desc("linear-sampler", AddressMode::ClampToEdge, FilterMode::Linear));
    nearest_sampler =
        device.create_sampler(sampler_desc("nearest-sampler", AddressMode::ClampToEdge, FilterMode::Nearest));
    nearest_repeat_sampler =
        device.create_sampler(sampler_desc("nearest-repeat-sampler", AddressMode::Repeat, FilterMode::Nearest));
    init_hot_reload();
    // White is allocated before any other texture, and free_texture refuses to free it.
    white = alloc_texture(make_texture_sampled(1, 1, WHITE_PIXEL, linear_sampler));
}

GpuTexture GpuAssets::make_texture_sampled(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba, const Sampler& sampler) const {
    // The byte count is computed in 64 bits so that large sides cannot wrap. For example, 65536 x
    // 65536 x 4 would overflow 32 bits to 0.
    const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
    const std::uint64_t needed = std::uint64_t(width) * height * 4;
    if (width == 0 || height == 0 || width > max_side || height > max_side || rgba.size() < needed) {
        // The GPU layer would refuse this; a white pixel keeps the slot drawable.
        log()->warn("textura rechazada ({}x{}, {} bytes): uso un píxel blanco", width, height, rgba.size());
        width = height = 1;
        rgba = WHITE_PIXEL;
    }

    Texture texture = device.create_texture({
        .label = "texture",
        .size = {width, height, 1},
        .mip_level_count = 1,
        .sample_count = 1,
        .dimension = TextureDimension::D2,
        .format = TextureFormat::Rgba8UnormSrgb,
        .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding,
    });
    // Only the first width*height*4 bytes are uploaded, even if more are passed. Rows are tightly
    // packed at 4*width bytes, so a 3x2 image sends 24 bytes in rows of 12.
    queue.write_texture({.texture = texture, .mip_level = 0, .origin = {0, 0, 0}},
                        std::as_bytes(rgba.first(static_cast<std::size_t>(std::uint64_t(width) * height * 4))),
                        {.offset = 0, .bytes_per_row = 4 * width, .rows_per_image = height}, {width, height, 1});
    TextureView view = texture.create_view();
    BindGroup bind_group = device.create_bind_group({
        .label = "texture-bg",
        .layout = texture_bgl,
        .entries = {{.binding = 0, .resource = view}, {.binding = 1, .resource = sampler}},
    });
    // The texture is kept next to its bind group so that it lives as long as the slot does.
    return GpuTexture{std::move(bind_group), std::move(texture)};
}

TextureId GpuAssets::alloc_texture(GpuTexture texture) { return put_in_slot(textures, free_textures, std::move(texture)); }

TextureId GpuAssets::create_texture_rgba(std::uint32_t width, std::uint32_t height,
                                         std::span<const std::uint8_t> rgba) {
    // Linear filtering with clamped edges, for ordinary smooth textures.
    return alloc_texture(make_texture_sampled(width, height, rgba, linear_sampler));
}

TextureId GpuAssets::create_texture_pixel(std::uint32_t width, std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) {
    // Nearest filtering with repeat addressing, so each texel stays a hard-edged block and
    // coordinates outside 0..1 tile.
    return alloc_texture(make_texture_sampled(width, height, rgba, nearest_repeat_sampler));
}

// Converts the vertices to the GPU layout, checks the indices against the vertex count, uploads
// both buffers and records bounds computed from the vertices.
MeshId GpuAssets::create_mesh(const MeshData& mesh) {
    std::vector<GpuVertex> vertices(mesh.vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const auto& v = mesh.vertices[i];
        vertices[i] = GpuVertex{{v.position.x, v.position.y, v.position.z},
                                {v.normal.x, v.normal.y, v.normal.z},
                                {v.uv.x, v.uv.y}};
    }

    std::span<const std::uint32_t> indices = mesh.indices;
    // A replacement list comes back only when the indices need repair. In that case the warning
    // reports how many indices are kept, and that list is what gets uploaded and counted.
    auto repaired = whole_valid_triangles(indices, vertices.size());
    if (repaired) {
        log()->warn("malla con índices inválidos: uso {} de {} índices", repaired->size(), mesh.indices.size());
        indices = *repaired;
    }

    GpuMesh gpu;
    gpu.vertex_buffer = device.create_buffer_init(
        {.label = "mesh-vertices", .contents = as_bytes(std::span(vertices)), .usage = BufferUsages::Vertex});
    gpu.index_buffer = device.create_buffer_init(
        {.label = "mesh-indices", .contents = as_bytes(indices), .usage = BufferUsages::Index});
    // The count is taken from the uploaded list, so draws never read past the index buffer.
    gpu.index_count = static_cast<std::uint32_t>(indices.size());

    MeshBounds b = compute_mesh_bounds(mesh.vertices);
    gpu.center = b.center;
    gpu.radius = b.radius;
    gpu.aabb_min = b.aabb_min;
    gpu.aabb_max = b.aabb_max;
    gpu.flat_faces = b.flat_faces;
    // The mesh's slot id is returned.
    return put_in_slot(meshes, free_meshes, std::move(gpu));
}

// When loading fails, the reason is logged and a cube is used instead, so the caller always
// receives a drawable mesh id.
MeshId GpuAssets::load_mesh(std::string_view path) {
    auto loaded = load_gltf_mesh(path);
    if (auto* mesh = std::get_if<MeshData>(&loaded)) return create_mesh(*mesh);
    log()->error("no se pudo cargar malla {}: {}. Uso un cubo.", path, std::get<std::string>(loaded));
    return create_mesh(MeshData::cube());
}

void GpuAssets::free_texture(TextureId id) {
    // White is never freed. An out-of-range id or an id that is already free is ignored, so the
    // same id cannot be pushed twice onto the free stack.
    if (id == white || id >= textures.size()) return;
    if (!textures[id]) return;
    textures[id].reset();
    // Entries in names and paths that point to this id are dropped, so name lookups and hot reload
    // cannot reach whatever later takes the slot.
    std::erase_if(names, [id](const auto& entry) { return entry.second == id; });
    std::erase_if(paths, [id](const auto& entry) { return entry.second == id; });
    free_textures.push_back(id);
}

void GpuAssets::free_mesh(MeshId id) {
    // The same guards as free_texture, so a double free is ignored.
    if (id >= meshes.size() || !meshes[id]) return;
    meshes[id].reset();
    free_meshes.push_back(id);
}

}  // namespace engine_render::gpu_assets
