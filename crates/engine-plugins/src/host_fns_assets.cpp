// Uploads, frees and retained draws. Handles are handed out at once; the
// bridge creates and frees the assets after the call.

#include <algorithm>
#include <cstring>
#include <string>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

namespace {

// Retained draws outlive the call, so their number is bounded over all calls.
bool admit_retained(Caller& c) {
    // Live draws are all slots minus those on the free list. Past the cap the call fails, unless
    // it is already failing, in which case its first failure is kept. Below the cap the draw still
    // counts as one request through admit.
    const PluginState& s = state(c);
    if (s.retained.size() - s.retained_free.size() >= MAX_RETAINED_DRAWS) {
        if (c.ok()) c.fail_resource_limit("more than " + std::to_string(MAX_RETAINED_DRAWS) + " retained draws");
        return false;
    }
    return admit(c);
}

// Freed slots are reused last-freed-first before the list grows. E.g. with three slots and slot 1
// freed, the next draw gets 1. The index is what the guest later passes to host_release.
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
    // Negative sizes become 0, which makes the byte count 0 and leaves the texture without pixel
    // data.
    tex.w = static_cast<std::uint32_t>(std::max(w, 0));
    tex.h = static_cast<std::uint32_t>(std::max(h, 0));
    tex.pixel = pixel != 0;
    // At most (2^31 - 1)^2 * 4 < 2^64: exact in 64 bits, never reduced.
    const std::uint64_t bytes = std::uint64_t{tex.w} * tex.h * 4;
    // Bytes are charged only when the whole pixel block lies in memory. E.g. 2 by 3 pixels need 24
    // readable bytes; otherwise the texture is queued with its size but no pixels.
    const bool readable = bytes > 0 && guest_range(c, px_ptr, bytes);
    // A refused request ends the call: the handle it gets is never used.
    if (!admit(c, readable ? bytes : 0)) return 0;
    if (readable) {
        if (auto range = guest_read(c, px_ptr, bytes)) tex.data.assign(range->begin(), range->end());
        // guest_read also charges fuel; if the call is failing after it, nothing is queued and 0
        // is returned.
        if (!c.ok()) return 0;
    }
    s.pending_textures.push_back(std::move(tex));
    // The handle is the queue index offset by tex_base and TEXTURE_HANDLE_BASE, which
    // host_free_texture subtracts again.
    return static_cast<i32>(TEXTURE_HANDLE_BASE + s.tex_base + static_cast<std::uint32_t>(s.pending_textures.size() - 1));
}

i32 host_upload_mesh(Caller& c, i32 verts_ptr, i32 n_floats, i32 idx_ptr, i32 n_indices) {
    PluginState& s = state(c);
    engine_core::assets::MeshData mesh;
    const auto count = static_cast<std::uint64_t>(std::max(n_floats, 0));
    const auto n_idx = static_cast<std::uint64_t>(std::max(n_indices, 0));
    // Vertex floats outside the memory give no vertices: zero-filling them
    // would let a plugin make the host allocate up to 16 GiB from nothing.
    const bool verts_readable = count > 0 && guest_range(c, verts_ptr, count * 4);
    const bool idx_readable = n_idx > 0 && guest_range(c, idx_ptr, n_idx * 4);
    if (!admit(c, (verts_readable ? count * 4 : 0) + (idx_readable ? n_idx * 4 : 0))) return 0;
    if (verts_readable) {
        const std::vector<float> floats = read_f32s(c, verts_ptr, count);
        // Each vertex takes 8 floats (position, normal, uv), and leftovers are dropped. E.g. 20
        // floats give 2 vertices.
        mesh.vertices.resize(floats.size() / 8);
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
            const float* f = floats.data() + v * 8;
            mesh.vertices[v].position = {f[0], f[1], f[2]};
            mesh.vertices[v].normal = {f[3], f[4], f[5]};
            mesh.vertices[v].uv = {f[6], f[7]};
        }
    }
    if (idx_readable) {
        // A failed read leaves the indices empty; the ok check below returns 0 if the call is then
        // failing.
        if (auto range = guest_read(c, idx_ptr, n_idx * 4)) {
            mesh.indices.resize(n_idx);
            std::memcpy(mesh.indices.data(), range->data(), n_idx * 4);
        }
    }
    if (!c.ok()) return 0;
    s.pending_meshes.push_back(std::move(mesh));
    return static_cast<i32>(MESH_HANDLE_BASE + s.mesh_base + static_cast<std::uint32_t>(s.pending_meshes.size() - 1));
}

i32 host_retain_mesh(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag, i32 tex_id) {
    if (!admit_retained(c)) return 0;
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    cmd.emissive = flag != 0;
    cmd.texture = static_cast<std::uint32_t>(std::max(tex_id, 0));
    // Returns the slot index itself, with no handle base added.
    return take_slot(state(c), Retained{Retained::Mesh{cmd}});
}

i32 host_retain_sprite3d(Caller& c, f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a,
                         f32 yaw, i32 billboard) {
    if (!admit_retained(c)) return 0;
    return take_slot(state(c),
                     Retained{Retained::Sprite{make_sprite3d_cmd(x, y, z, w, h, tex_id, r, g, b, a, yaw, billboard)}});
}

void host_release(Caller& c, i32 slot) {
    PluginState& s = state(c);
    // Out-of-range and already empty slots are ignored, so a double release never puts a slot on
    // the free list twice.
    if (slot < 0 || static_cast<std::size_t>(slot) >= s.retained.size() || !s.retained[slot]) return;
    s.retained[slot].reset();
    s.retained_free.push_back(static_cast<std::uint32_t>(slot));
}

void host_free_mesh(Caller& c, i32 mesh_id) {
    // Ids below the base are dropped before admit, so they use up no request. The bridge receives
    // the id minus the base.
    if (mesh_id < static_cast<i32>(MESH_HANDLE_BASE) || !admit(c)) return;
    state(c).free_meshes.push_back(static_cast<std::uint32_t>(mesh_id) - MESH_HANDLE_BASE);
}

void host_free_texture(Caller& c, i32 tex_id) {
    if (tex_id < static_cast<i32>(TEXTURE_HANDLE_BASE) || !admit(c)) return;
    state(c).free_textures.push_back(static_cast<std::uint32_t>(tex_id) - TEXTURE_HANDLE_BASE);
}

}  // namespace engine_plugins::host
