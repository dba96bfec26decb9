// Uploads, frees and retained draws. Handles are handed out at once; the
// bridge creates and frees the assets after the call.

#include <algorithm>
#include <cstring>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

namespace {

i32 take_slot(PluginState& s, Retained draw) {
    if (!s.retained_free.empty()) {
        const std::uint32_t slot = s.retained_free.back();
        s.retained_free.pop_back();
        s.retained[slot] = std::move(draw);
        return static_cast<i32>(slot);
    }
    s.retained.emplace_back(std::move(draw));
    return static_cast<i32>(s.retained.size() - 1);
}

}  // namespace

i32 host_upload_texture(Caller& c, i32 px_ptr, i32 w, i32 h, i32 pixel) {
    PluginState& s = state(c);
    PendingTex tex;
    tex.w = static_cast<std::uint32_t>(std::max(w, 0));
    tex.h = static_cast<std::uint32_t>(std::max(h, 0));
    tex.pixel = pixel != 0;
    // At most (2^31 - 1)^2 * 4 < 2^64: exact in 64 bits, never reduced.
    const std::uint64_t bytes = std::uint64_t{tex.w} * tex.h * 4;
    if (bytes > 0) {
        if (auto range = guest_range(c, px_ptr, bytes)) tex.data.assign(range->begin(), range->end());
    }
    s.pending_textures.push_back(std::move(tex));
    return static_cast<i32>(TEXTURE_HANDLE_BASE + s.tex_base + static_cast<std::uint32_t>(s.pending_textures.size() - 1));
}

i32 host_upload_mesh(Caller& c, i32 verts_ptr, i32 n_floats, i32 idx_ptr, i32 n_indices) {
    PluginState& s = state(c);
    engine_core::assets::MeshData mesh;
    const auto count = static_cast<std::uint64_t>(std::max(n_floats, 0));
    // Vertex floats outside the memory give no vertices: zero-filling them
    // would let a plugin make the host allocate up to 16 GiB from nothing.
    if (guest_range(c, verts_ptr, count * 4)) {
        const std::vector<float> floats = read_f32s(c, verts_ptr, count);
        mesh.vertices.resize(floats.size() / 8);
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
            const float* f = floats.data() + v * 8;
            mesh.vertices[v].position = {f[0], f[1], f[2]};
            mesh.vertices[v].normal = {f[3], f[4], f[5]};
            mesh.vertices[v].uv = {f[6], f[7]};
        }
    }
    if (n_indices > 0) {
        const auto n = static_cast<std::uint64_t>(n_indices);
        if (auto range = guest_range(c, idx_ptr, n * 4)) {
            mesh.indices.resize(n);
            std::memcpy(mesh.indices.data(), range->data(), n * 4);
        }
    }
    s.pending_meshes.push_back(std::move(mesh));
    return static_cast<i32>(MESH_HANDLE_BASE + s.mesh_base + static_cast<std::uint32_t>(s.pending_meshes.size() - 1));
}

i32 host_retain_mesh(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag, i32 tex_id) {
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    cmd.emissive = flag != 0;
    cmd.texture = static_cast<std::uint32_t>(std::max(tex_id, 0));
    return take_slot(state(c), Retained{Retained::Mesh{cmd}});
}

i32 host_retain_sprite3d(Caller& c, f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a,
                         f32 yaw, i32 billboard) {
    return take_slot(state(c),
                     Retained{Retained::Sprite{make_sprite3d_cmd(x, y, z, w, h, tex_id, r, g, b, a, yaw, billboard)}});
}

void host_release(Caller& c, i32 slot) {
    PluginState& s = state(c);
    if (slot < 0 || static_cast<std::size_t>(slot) >= s.retained.size() || !s.retained[slot]) return;
    s.retained[slot].reset();
    s.retained_free.push_back(static_cast<std::uint32_t>(slot));
}

void host_free_mesh(Caller& c, i32 mesh_id) {
    if (mesh_id < static_cast<i32>(MESH_HANDLE_BASE)) return;
    state(c).free_meshes.push_back(static_cast<std::uint32_t>(mesh_id) - MESH_HANDLE_BASE);
}

void host_free_texture(Caller& c, i32 tex_id) {
    if (tex_id < static_cast<i32>(TEXTURE_HANDLE_BASE)) return;
    state(c).free_textures.push_back(static_cast<std::uint32_t>(tex_id) - TEXTURE_HANDLE_BASE);
}

}  // namespace engine_plugins::host
