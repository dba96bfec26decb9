#pragma once

// Slot lookups shared by the frame's pass recording.

#include <cstdint>

#include "engine_render/gpu_assets.hpp"
#include "engine_render/stats.hpp"
#include "engine_rhi/engine_rhi.hpp"

namespace engine_render::detail {

// The mesh of a slot, or null when the id is out of range or the slot is empty.
inline const gpu_assets::GpuMesh* find_mesh(const gpu_assets::GpuAssets& assets, MeshId id) {
    if (id >= assets.meshes.size() || !assets.meshes[id]) return nullptr;
    return &*assets.meshes[id];
}

// The bind group of a texture slot; a missing or freed slot draws with the
// white texture of slot 0, which the asset store never frees.
const engine_rhi::BindGroup& texture_bind_group(const gpu_assets::GpuAssets& assets, TextureId id);

// Binds the mesh's buffers and draws `count` instances from `first`, adding
// the draw to the statistics.
inline void draw_mesh_instances(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuMesh& mesh,
                                std::uint32_t first, std::uint32_t count, RenderStats& stats) {
    pass.set_vertex_buffer(0, mesh.vertex_buffer);
    pass.set_index_buffer(mesh.index_buffer, engine_rhi::IndexFormat::Uint32);
    pass.draw_indexed(mesh.index_count, count, 0, 0, first);
    stats.draw_calls += 1;
    stats.triangles += static_cast<std::uint64_t>(mesh.index_count / 3) * count;
}

}  // namespace engine_render::detail
