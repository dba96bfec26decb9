// Drawing, camera, light and fog requests, recorded for the bridge.

#include <algorithm>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"
#include "plugin_log.hpp"

namespace engine_plugins::host {

namespace {

// Negative handles become 0.
std::uint32_t clamp_handle(i32 h) { return static_cast<std::uint32_t>(std::max(h, 0)); }

}  // namespace

MeshCmd make_mesh_cmd(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a) {
    MeshCmd cmd;
    // Reads as many floats as cmd.model holds from mat_ptr; a range outside memory gives an
    // all-zero matrix instead of failing the call.
    read_f32s_into(c, mat_ptr, cmd.model);
    cmd.color = {r, g, b, a};
    cmd.mesh = clamp_handle(mesh_id);
    return cmd;
}

Sprite3DCmd make_sprite3d_cmd(f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a, f32 yaw,
                              i32 billboard) {
    Sprite3DCmd cmd;
    cmd.pos = {x, y, z};
    cmd.w = w;
    cmd.h = h;
    cmd.texture = clamp_handle(tex_id);
    cmd.color = {r, g, b, a};
    cmd.yaw = yaw;
    cmd.billboard = billboard != 0;
    return cmd;
}

// The clear, camera, binocular, light and fog setters overwrite one value instead of queuing, so
// they go unadmitted and cost no request.
void host_set_clear(Caller& c, f32 r, f32 g, f32 b) { state(c).clear = {r, g, b}; }

void host_set_camera2d(Caller& c, f32 x, f32 y, f32 view_h) { state(c).camera2d = {x, y, view_h}; }

void host_draw_sprite(Caller& c, f32 x, f32 y, f32 w, f32 h, f32 rot, f32 r, f32 g, f32 b, f32 a) {
    if (!admit(c)) return;
    state(c).draw.push_back(DrawCmd{DrawCmd::Sprite{{r, g, b, a}, x, y, w, h, rot}});
}

void host_draw_rect(Caller& c, f32 x, f32 y, f32 w, f32 h, f32 r, f32 g, f32 b, f32 a) {
    if (!admit(c)) return;
    state(c).draw.push_back(DrawCmd{DrawCmd::Rect{{r, g, b, a}, x, y, w, h}});
}

void host_draw_text(Caller& c, i32 text_ptr, i32 text_len, f32 x, f32 y, f32 size, f32 r, f32 g, f32 b, f32 a) {
    PluginState& s = state(c);
    // The text goes into the reused scratch buffer first. The command then keeps what
    // draw_texts.store returns, not the scratch itself.
    if (!admit_text(c, text_ptr, text_len, s.text_scratch)) return;
    s.draw.push_back(DrawCmd{DrawCmd::Text{s.draw_texts.store(s.text_scratch), {r, g, b, a}, x, y, size}});
}

void host_log(Caller& c, i32 msg_ptr, i32 msg_len) {
    const auto& logger = plugin_logger();
    // This check comes first, so with info logging off the call reads no guest memory and uses no
    // request.
    if (!logger->should_log(spdlog::level::info)) return;
    // Not queued, but copied: a line counts against the call's bytes.
    std::string text;
    if (!admit_text(c, msg_ptr, msg_len, text)) return;
    logger->info("[plugin] {}", text);
}

void host_set_binocular(Caller& c, f32 separation, f32 fixation, f32 strength) {
    state(c).binocular = {separation, fixation, strength};
}

void host_set_camera3d(Caller& c, f32 eye_x, f32 eye_y, f32 eye_z, f32 target_x, f32 target_y, f32 target_z,
                       f32 fov_deg) {
    state(c).camera3d = {eye_x, eye_y, eye_z, target_x, target_y, target_z, fov_deg};
}

void host_set_light(Caller& c, f32 dir_x, f32 dir_y, f32 dir_z, f32 r, f32 g, f32 b, f32 ambient) {
    state(c).light = {dir_x, dir_y, dir_z, r, g, b, ambient};
}

void host_set_fog(Caller& c, f32 r, f32 g, f32 b, f32 density) { state(c).fog = {r, g, b, density}; }

void host_point_light(Caller& c, f32 x, f32 y, f32 z, f32 r, f32 g, f32 b, f32 intensity, f32 radius) {
    auto& lights = state(c).point_lights;
    // Lights past the cap are dropped quietly: the cap is tested before admit, so an extra light
    // neither counts nor fails the call.
    if (lights.size() >= engine_core::draw::max_point_lights || !admit(c)) return;
    lights.push_back({x, y, z, r, g, b, intensity, radius});
}

void host_draw_mesh(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag) {
    // Admitting before make_mesh_cmd means a refused draw never reads its matrix from guest
    // memory.
    if (!admit(c)) return;
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    cmd.emissive = flag != 0;
    state(c).meshes.push_back(cmd);
}

void host_draw_sprite3d(Caller& c, f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a,
                        f32 yaw, i32 billboard) {
    if (!admit(c)) return;
    state(c).sprites3d.push_back(make_sprite3d_cmd(x, y, z, w, h, tex_id, r, g, b, a, yaw, billboard));
}

void host_draw_face(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a) {
    if (!admit(c)) return;
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    // Face draws set neither the emissive flag nor a texture.
    cmd.kind = MeshCmd::Kind::Face;
    state(c).meshes.push_back(cmd);
}

void host_draw_decal(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 tex_id) {
    if (!admit(c)) return;
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    cmd.texture = clamp_handle(tex_id);
    // A decal keeps its mesh, matrix and colour, with the texture clamped like the other handles.
    cmd.decal = true;
    state(c).meshes.push_back(cmd);
}

void host_draw_mesh_tex(Caller& c, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag, i32 tex_id) {
    if (!admit(c)) return;
    MeshCmd cmd = make_mesh_cmd(c, mesh_id, mat_ptr, r, g, b, a);
    cmd.emissive = flag != 0;
    cmd.texture = clamp_handle(tex_id);
    state(c).meshes.push_back(cmd);
}

void host_particle(Caller& c, f32 x, f32 y, f32 z, f32 size, f32 stretch, f32 r, f32 g, f32 b, f32 a, i32 flag) {
    if (!admit(c)) return;
    // Without a direction argument, the direction is fixed at (0, 1, 0), the value
    // host_particle_dir lets the guest choose.
    state(c).particles.push_back(ParticleCmd{{x, y, z}, size, stretch, {0.0f, 1.0f, 0.0f}, {r, g, b, a}, flag != 0});
}

void host_particle_dir(Caller& c, f32 x, f32 y, f32 z, f32 size, f32 stretch, f32 dx, f32 dy, f32 dz, f32 r, f32 g,
                       f32 b, f32 a, i32 flag) {
    if (!admit(c)) return;
    state(c).particles.push_back(ParticleCmd{{x, y, z}, size, stretch, {dx, dy, dz}, {r, g, b, a}, flag != 0});
}

void host_fire(Caller& c, f32 x, f32 y, f32 z, f32 scale, f32 intensity) {
    if (!admit(c)) return;
    // Fires are counted by admit like every other queued draw, with no cap of their own.
    state(c).fires.push_back({x, y, z, scale, intensity});
}

}  // namespace engine_plugins::host
