/* The host functions a Quorvane plugin imports from the module "env".
   Pointers are offsets into the plugin's own linear memory; texts are UTF-8
   with an explicit length and no terminating zero. */
#ifndef QUORVANE_H
#define QUORVANE_H

#define QV_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))

QV_IMPORT(host_dt) float host_dt(void);
QV_IMPORT(host_time) float host_time(void);
QV_IMPORT(host_screen_w) float host_screen_w(void);
QV_IMPORT(host_screen_h) float host_screen_h(void);
QV_IMPORT(host_axis_x) float host_axis_x(void);
QV_IMPORT(host_axis_y) float host_axis_y(void);
QV_IMPORT(host_mouse_x) float host_mouse_x(void);
QV_IMPORT(host_mouse_y) float host_mouse_y(void);
QV_IMPORT(host_key_held) int host_key_held(int key);
QV_IMPORT(host_key_pressed) int host_key_pressed(int key);
QV_IMPORT(host_set_clear) void host_set_clear(float r, float g, float b);
QV_IMPORT(host_set_camera2d) void host_set_camera2d(float x, float y, float view_h);
QV_IMPORT(host_draw_sprite) void host_draw_sprite(float x, float y, float w, float h, float rot, float r, float g, float b, float a);
QV_IMPORT(host_draw_rect) void host_draw_rect(float x, float y, float w, float h, float r, float g, float b, float a);
QV_IMPORT(host_draw_text) void host_draw_text(const char* text, int text_len, float x, float y, float size, float r, float g, float b, float a);
QV_IMPORT(host_log) void host_log(const char* msg, int msg_len);
QV_IMPORT(host_set_binocular) void host_set_binocular(float separation, float fixation, float strength);
QV_IMPORT(host_set_camera3d) void host_set_camera3d(float eye_x, float eye_y, float eye_z, float target_x, float target_y, float target_z, float fov_deg);
QV_IMPORT(host_set_light) void host_set_light(float dir_x, float dir_y, float dir_z, float r, float g, float b, float ambient);
QV_IMPORT(host_set_fog) void host_set_fog(float r, float g, float b, float density);
QV_IMPORT(host_point_light) void host_point_light(float x, float y, float z, float r, float g, float b, float intensity, float radius);
QV_IMPORT(host_draw_mesh) void host_draw_mesh(int mesh_id, const float* mat, float r, float g, float b, float a, int flag);
QV_IMPORT(host_draw_sprite3d) void host_draw_sprite3d(float x, float y, float z, float w, float h, int tex_id, float r, float g, float b, float a, float yaw, int billboard);
QV_IMPORT(host_draw_face) void host_draw_face(int mesh_id, const float* mat, float r, float g, float b, float a);
QV_IMPORT(host_draw_decal) void host_draw_decal(int mesh_id, const float* mat, float r, float g, float b, float a, int tex_id);
QV_IMPORT(host_draw_mesh_tex) void host_draw_mesh_tex(int mesh_id, const float* mat, float r, float g, float b, float a, int flag, int tex_id);
QV_IMPORT(host_upload_texture) int host_upload_texture(const unsigned char* px, int w, int h, int pixel);
QV_IMPORT(host_particle) void host_particle(float x, float y, float z, float size, float stretch, float r, float g, float b, float a, int flag);
QV_IMPORT(host_particle_dir) void host_particle_dir(float x, float y, float z, float size, float stretch, float dx, float dy, float dz, float r, float g, float b, float a, int flag);
QV_IMPORT(host_fire) void host_fire(float x, float y, float z, float scale, float intensity);
QV_IMPORT(host_mouse_dx) float host_mouse_dx(void);
QV_IMPORT(host_mouse_dy) float host_mouse_dy(void);
QV_IMPORT(host_mouse_held) int host_mouse_held(int button);
QV_IMPORT(host_mouse_pressed) int host_mouse_pressed(int button);
QV_IMPORT(host_set_cursor_grab) void host_set_cursor_grab(int grab);
QV_IMPORT(host_quit) void host_quit(void);
QV_IMPORT(host_play_sound) void host_play_sound(const char* name, int name_len);
QV_IMPORT(host_play_sound_at) void host_play_sound_at(const char* name, int name_len, float x, float y, float z);
QV_IMPORT(host_play_loop_at) int host_play_loop_at(const char* name, int name_len, float x, float y, float z);
QV_IMPORT(host_move_sound) void host_move_sound(int handle, float x, float y, float z, float occlusion);
QV_IMPORT(host_stop_sound) void host_stop_sound(int handle);
QV_IMPORT(host_play_music) void host_play_music(const char* name, int name_len);
QV_IMPORT(host_set_volume) void host_set_volume(float sfx, float music);
QV_IMPORT(host_volume) float host_volume(int which);
QV_IMPORT(host_input_device) int host_input_device(void);
QV_IMPORT(host_trigger) float host_trigger(int which);
QV_IMPORT(host_text_width) float host_text_width(const char* text, int text_len, float size);
QV_IMPORT(host_line_height) float host_line_height(float size);
QV_IMPORT(host_locale) int host_locale(char* out, int out_cap);
QV_IMPORT(host_set_locale) void host_set_locale(const char* code, int code_len);
QV_IMPORT(host_translate) int host_translate(const char* key, int key_len, char* out, int out_cap);
QV_IMPORT(host_retain_mesh) int host_retain_mesh(int mesh_id, const float* mat, float r, float g, float b, float a, int flag, int tex_id);
QV_IMPORT(host_retain_sprite3d) int host_retain_sprite3d(float x, float y, float z, float w, float h, int tex_id, float r, float g, float b, float a, float yaw, int billboard);
QV_IMPORT(host_release) void host_release(int slot);
QV_IMPORT(host_free_mesh) void host_free_mesh(int mesh_id);
QV_IMPORT(host_free_texture) void host_free_texture(int tex_id);
QV_IMPORT(host_save) void host_save(const char* key, int key_len, const char* val, int val_len);
QV_IMPORT(host_load) int host_load(const char* key, int key_len, char* out, int out_cap);
QV_IMPORT(host_upload_mesh) int host_upload_mesh(const float* verts, int n_floats, const unsigned int* idx, int n_indices);

/* Game keys as the host numbers them. */
enum {
    QV_KEY_W = 0, QV_KEY_A = 1, QV_KEY_S = 2, QV_KEY_D = 3, QV_KEY_E = 4, QV_KEY_Q = 5, QV_KEY_F = 6,
    QV_KEY_UP = 7, QV_KEY_DOWN = 8, QV_KEY_LEFT = 9, QV_KEY_RIGHT = 10, QV_KEY_SPACE = 11,
    QV_KEY_ENTER = 12, QV_KEY_SHIFT = 13, QV_KEY_ESCAPE = 14, QV_KEY_L1 = 15, QV_KEY_R1 = 16,
    QV_KEY_L2 = 17, QV_KEY_R2 = 18, QV_KEY_C = 19
};

#endif
