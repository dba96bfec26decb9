#pragma once

// The 59 host functions, grouped by the file that defines them.

#include <cstdint>
#include <string>

#include "engine_plugins/plugin_state.hpp"
#include "engine_plugins/wasm.hpp"

namespace engine_plugins::host {

using wasm::Caller;
using i32 = std::int32_t;
using f32 = float;

inline PluginState& state(Caller& caller) { return *static_cast<PluginState*>(caller.data()); }

// Counts one queued request of this call and the guest bytes it copies. False
// when the call is already failing, or when the request would pass
// MAX_QUEUED_REQUESTS or MAX_QUEUED_BYTES: the call then ends as a resource
// limit and the host function queues nothing.
inline bool admit(Caller& c, std::uint64_t bytes = 0);
// The refusal of admit, out of the way of the common path.
bool refuse(Caller& c, std::uint64_t bytes);

inline bool admit(Caller& c, std::uint64_t bytes) {
    PluginState& s = state(c);
    if (c.ok() && s.call_requests < MAX_QUEUED_REQUESTS && bytes <= MAX_QUEUED_BYTES - s.call_bytes) {
        ++s.call_requests;
        s.call_bytes += bytes;
        return true;
    }
    return refuse(c, bytes);
}

// The number of guest bytes a (pointer, length) text names: its length when
// it lies inside the memory, else 0 (it reads as the empty text).
std::uint64_t text_bytes(const Caller& c, i32 ptr, i32 len);

// Admits one request that copies a text, then reads the text (charged).
// False when the request is refused; `out` is then left empty.
bool admit_text(Caller& c, i32 ptr, i32 len, std::string& out);

// Frame, input and text queries.
f32 host_dt(Caller&);
f32 host_time(Caller&);
f32 host_screen_w(Caller&);
f32 host_screen_h(Caller&);
f32 host_axis_x(Caller&);
f32 host_axis_y(Caller&);
f32 host_mouse_x(Caller&);
f32 host_mouse_y(Caller&);
i32 host_key_held(Caller&, i32 key);
i32 host_key_pressed(Caller&, i32 key);
f32 host_mouse_dx(Caller&);
f32 host_mouse_dy(Caller&);
i32 host_mouse_held(Caller&, i32 button);
i32 host_mouse_pressed(Caller&, i32 button);
f32 host_volume(Caller&, i32 which);
i32 host_input_device(Caller&);
f32 host_trigger(Caller&, i32 which);
f32 host_text_width(Caller&, i32 text_ptr, i32 text_len, f32 size);
f32 host_line_height(Caller&, f32 size);
i32 host_locale(Caller&, i32 out_ptr, i32 out_cap);
i32 host_translate(Caller&, i32 key_ptr, i32 key_len, i32 out_ptr, i32 out_cap);

// Drawing, camera, light and fog.
void host_set_clear(Caller&, f32 r, f32 g, f32 b);
void host_set_camera2d(Caller&, f32 x, f32 y, f32 view_h);
void host_draw_sprite(Caller&, f32 x, f32 y, f32 w, f32 h, f32 rot, f32 r, f32 g, f32 b, f32 a);
void host_draw_rect(Caller&, f32 x, f32 y, f32 w, f32 h, f32 r, f32 g, f32 b, f32 a);
void host_draw_text(Caller&, i32 text_ptr, i32 text_len, f32 x, f32 y, f32 size, f32 r, f32 g, f32 b, f32 a);
void host_log(Caller&, i32 msg_ptr, i32 msg_len);
void host_set_binocular(Caller&, f32 separation, f32 fixation, f32 strength);
void host_set_camera3d(Caller&, f32 eye_x, f32 eye_y, f32 eye_z, f32 target_x, f32 target_y, f32 target_z,
                       f32 fov_deg);
void host_set_light(Caller&, f32 dir_x, f32 dir_y, f32 dir_z, f32 r, f32 g, f32 b, f32 ambient);
void host_set_fog(Caller&, f32 r, f32 g, f32 b, f32 density);
void host_point_light(Caller&, f32 x, f32 y, f32 z, f32 r, f32 g, f32 b, f32 intensity, f32 radius);
void host_draw_mesh(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag);
void host_draw_sprite3d(Caller&, f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a,
                        f32 yaw, i32 billboard);
void host_draw_face(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a);
void host_draw_decal(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 tex_id);
void host_draw_mesh_tex(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag, i32 tex_id);
void host_particle(Caller&, f32 x, f32 y, f32 z, f32 size, f32 stretch, f32 r, f32 g, f32 b, f32 a, i32 flag);
void host_particle_dir(Caller&, f32 x, f32 y, f32 z, f32 size, f32 stretch, f32 dx, f32 dy, f32 dz, f32 r, f32 g,
                       f32 b, f32 a, i32 flag);
void host_fire(Caller&, f32 x, f32 y, f32 z, f32 scale, f32 intensity);

// Uploads, retained draws and frees.
i32 host_upload_texture(Caller&, i32 px_ptr, i32 w, i32 h, i32 pixel);
i32 host_upload_mesh(Caller&, i32 verts_ptr, i32 n_floats, i32 idx_ptr, i32 n_indices);
i32 host_retain_mesh(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a, i32 flag, i32 tex_id);
i32 host_retain_sprite3d(Caller&, f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a,
                         f32 yaw, i32 billboard);
void host_release(Caller&, i32 slot);
void host_free_mesh(Caller&, i32 mesh_id);
void host_free_texture(Caller&, i32 tex_id);

// Audio, cursor, quit and language requests.
void host_set_cursor_grab(Caller&, i32 grab);
void host_quit(Caller&);
void host_play_sound(Caller&, i32 name_ptr, i32 name_len);
void host_play_sound_at(Caller&, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z);
i32 host_play_loop_at(Caller&, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z);
void host_move_sound(Caller&, i32 handle, f32 x, f32 y, f32 z, f32 occlusion);
void host_stop_sound(Caller&, i32 handle);
void host_play_music(Caller&, i32 name_ptr, i32 name_len);
void host_set_volume(Caller&, f32 sfx, f32 music);
void host_set_locale(Caller&, i32 code_ptr, i32 code_len);

// Persistent store.
void host_save(Caller&, i32 key_ptr, i32 key_len, i32 val_ptr, i32 val_len);
i32 host_load(Caller&, i32 key_ptr, i32 key_len, i32 out_ptr, i32 out_cap);

// The shared part of the mesh draw requests.
MeshCmd make_mesh_cmd(Caller&, i32 mesh_id, i32 mat_ptr, f32 r, f32 g, f32 b, f32 a);
Sprite3DCmd make_sprite3d_cmd(f32 x, f32 y, f32 z, f32 w, f32 h, i32 tex_id, f32 r, f32 g, f32 b, f32 a, f32 yaw,
                              i32 billboard);

}  // namespace engine_plugins::host
