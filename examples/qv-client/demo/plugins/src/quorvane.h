/* The 59 host functions a Quorvane plugin imports from the module "env".
   Pointers are offsets into the plugin's own linear memory; texts are UTF-8
   with an explicit length and no terminating zero; functions that write text
   take a buffer and its capacity and return the bytes written. Nothing traps:
   bad pointers read as empty, unknown handles are ignored. Drawing requests
   count for the frame in which "update" makes them. */
#ifndef QUORVANE_H
#define QUORVANE_H

#define QV_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))

/* seconds since the previous frame */
QV_IMPORT(host_dt) float host_dt(void);
/* seconds since the client started */
QV_IMPORT(host_time) float host_time(void);
/* window width in pixels */
QV_IMPORT(host_screen_w) float host_screen_w(void);
/* window height in pixels */
QV_IMPORT(host_screen_h) float host_screen_h(void);
/* movement axis, -1 (left) to 1 (right): A/D, arrows, left stick */
QV_IMPORT(host_axis_x) float host_axis_x(void);
/* movement axis, -1 (back) to 1 (forward): S/W, arrows, left stick */
QV_IMPORT(host_axis_y) float host_axis_y(void);
/* cursor x in window pixels */
QV_IMPORT(host_mouse_x) float host_mouse_x(void);
/* cursor y in window pixels (0 at the top) */
QV_IMPORT(host_mouse_y) float host_mouse_y(void);
/* 1 while the game key (QV_KEY_*) is held */
QV_IMPORT(host_key_held) int host_key_held(int key);
/* 1 in the frame the game key went down */
QV_IMPORT(host_key_pressed) int host_key_pressed(int key);
/* clear colour of the frame */
QV_IMPORT(host_set_clear) void host_set_clear(float r, float g, float b);
/* 2-D world camera: centre and view height in world units (y up) */
QV_IMPORT(host_set_camera2d) void host_set_camera2d(float x, float y, float view_h);
/* 2-D world sprite: centre, size, rotation in radians, colour */
QV_IMPORT(host_draw_sprite) void host_draw_sprite(float x, float y, float w, float h, float rot, float r, float g, float b, float a);
/* UI rectangle: top-left corner, size in pixels, colour */
QV_IMPORT(host_draw_rect) void host_draw_rect(float x, float y, float w, float h, float r, float g, float b, float a);
/* UI text at a top-left position in pixels; size 1.0 is 8 pixels */
QV_IMPORT(host_draw_text) void host_draw_text(const char* text, int text_len, float x, float y, float size, float r, float g, float b, float a);
/* one info line "[plugin] ..." in the client's log */
QV_IMPORT(host_log) void host_log(const char* msg, int msg_len);
/* two-eye view: eye separation, fixation distance, strength (all 0: off); set every frame */
QV_IMPORT(host_set_binocular) void host_set_binocular(float separation, float fixation, float strength);
/* 3-D camera: eye, target, vertical field of view in degrees */
QV_IMPORT(host_set_camera3d) void host_set_camera3d(float eye_x, float eye_y, float eye_z, float target_x, float target_y, float target_z, float fov_deg);
/* sun: direction the light travels, colour, ambient level 0..1 */
QV_IMPORT(host_set_light) void host_set_light(float dir_x, float dir_y, float dir_z, float r, float g, float b, float ambient);
/* fog colour and density (0: none) */
QV_IMPORT(host_set_fog) void host_set_fog(float r, float g, float b, float density);
/* point light this frame: position, colour, intensity, radius (8 per plugin) */
QV_IMPORT(host_point_light) void host_point_light(float x, float y, float z, float r, float g, float b, float intensity, float radius);
/* lit mesh: handle (0..5 built-in), column-major 4x4 matrix, colour (alpha < 1 blends), flag 1 = emissive */
QV_IMPORT(host_draw_mesh) void host_draw_mesh(int mesh_id, const float* mat, float r, float g, float b, float a, int flag);
/* 3-D sprite standing on (x, y, z): size, texture (alpha-tested, casts shadows), colour, yaw, billboard 1 = face the camera */
QV_IMPORT(host_draw_sprite3d) void host_draw_sprite3d(float x, float y, float z, float w, float h, int tex_id, float r, float g, float b, float a, float yaw, int billboard);
/* blended mesh drawn after everything else (labels, overlays) */
QV_IMPORT(host_draw_face) void host_draw_face(int mesh_id, const float* mat, float r, float g, float b, float a);
/* textured mesh drawn onto the surfaces it lies on */
QV_IMPORT(host_draw_decal) void host_draw_decal(int mesh_id, const float* mat, float r, float g, float b, float a, int tex_id);
/* lit textured mesh; flag 1 = emissive */
QV_IMPORT(host_draw_mesh_tex) void host_draw_mesh_tex(int mesh_id, const float* mat, float r, float g, float b, float a, int flag, int tex_id);
/* RGBA8 pixels, first row first; pixel 1 = nearest filtering; returns a texture handle */
QV_IMPORT(host_upload_texture) int host_upload_texture(const unsigned char* px, int w, int h, int pixel);
/* camera-facing particle: centre, size, stretch, colour, flag 1 = additive */
QV_IMPORT(host_particle) void host_particle(float x, float y, float z, float size, float stretch, float r, float g, float b, float a, int flag);
/* particle stretched along a direction (sparks, rain) */
QV_IMPORT(host_particle_dir) void host_particle_dir(float x, float y, float z, float size, float stretch, float dx, float dy, float dz, float r, float g, float b, float a, int flag);
/* volumetric fire standing on (x, y, z): radius, intensity */
QV_IMPORT(host_fire) void host_fire(float x, float y, float z, float scale, float intensity);
/* look motion this frame (raw mouse or right stick), x */
QV_IMPORT(host_mouse_dx) float host_mouse_dx(void);
/* look motion this frame, y */
QV_IMPORT(host_mouse_dy) float host_mouse_dy(void);
/* 1 while the mouse button (0 left, 1 right, 2 middle) is held */
QV_IMPORT(host_mouse_held) int host_mouse_held(int button);
/* 1 in the frame the mouse button went down */
QV_IMPORT(host_mouse_pressed) int host_mouse_pressed(int button);
/* 1 grabs and hides the cursor, 0 releases it (focus loss releases it too) */
QV_IMPORT(host_set_cursor_grab) void host_set_cursor_grab(int grab);
/* ends the client after this frame */
QV_IMPORT(host_quit) void host_quit(void);
/* plays a WAV file (path from the assets root) once */
QV_IMPORT(host_play_sound) void host_play_sound(const char* name, int name_len);
/* plays a WAV file once at a 3-D position */
QV_IMPORT(host_play_sound_at) void host_play_sound_at(const char* name, int name_len, float x, float y, float z);
/* loops a WAV file at a 3-D position; returns a handle for move and stop */
QV_IMPORT(host_play_loop_at) int host_play_loop_at(const char* name, int name_len, float x, float y, float z);
/* moves a loop; occlusion 0..1 muffles it */
QV_IMPORT(host_move_sound) void host_move_sound(int handle, float x, float y, float z, float occlusion);
/* stops a loop */
QV_IMPORT(host_stop_sound) void host_stop_sound(int handle);
/* plays a WAV file as looping music, replacing the current one */
QV_IMPORT(host_play_music) void host_play_music(const char* name, int name_len);
/* effect and music volume, 0..1 (kept in the settings) */
QV_IMPORT(host_set_volume) void host_set_volume(float sfx, float music);
/* current volume: which > 0 music, else effects */
QV_IMPORT(host_volume) float host_volume(int which);
/* last input device: 0 keyboard and mouse, 1 gamepad, 2 PlayStation-style gamepad */
QV_IMPORT(host_input_device) int host_input_device(void);
/* analog trigger 0..1: which > 0 right, else left */
QV_IMPORT(host_trigger) float host_trigger(int which);
/* width in pixels of a text at a size (widest line) */
QV_IMPORT(host_text_width) float host_text_width(const char* text, int text_len, float size);
/* height in pixels of one line at a size */
QV_IMPORT(host_line_height) float host_line_height(float size);
/* writes the UI language code; returns the bytes written */
QV_IMPORT(host_locale) int host_locale(char* out, int out_cap);
/* asks for another UI language (applied after this frame when the table has it) */
QV_IMPORT(host_set_locale) void host_set_locale(const char* code, int code_len);
/* writes the text of a key in the UI language (the key itself when the table lacks it); returns the bytes written */
QV_IMPORT(host_translate) int host_translate(const char* key, int key_len, char* out, int out_cap);
/* a mesh draw repeated every frame until released; returns its slot */
QV_IMPORT(host_retain_mesh) int host_retain_mesh(int mesh_id, const float* mat, float r, float g, float b, float a, int flag, int tex_id);
/* a 3-D sprite repeated every frame until released; returns its slot */
QV_IMPORT(host_retain_sprite3d) int host_retain_sprite3d(float x, float y, float z, float w, float h, int tex_id, float r, float g, float b, float a, float yaw, int billboard);
/* ends a retained draw */
QV_IMPORT(host_release) void host_release(int slot);
/* frees an uploaded mesh */
QV_IMPORT(host_free_mesh) void host_free_mesh(int mesh_id);
/* frees an uploaded texture */
QV_IMPORT(host_free_texture) void host_free_texture(int tex_id);
/* stores a key and a value in the plugin's save store (kept across runs) */
QV_IMPORT(host_save) void host_save(const char* key, int key_len, const char* val, int val_len);
/* writes the value of a key; returns the bytes written, -1 when the key was never saved */
QV_IMPORT(host_load) int host_load(const char* key, int key_len, char* out, int out_cap);
/* 8 floats per vertex (position, normal, uv) and u32 triangle indices; returns a mesh handle */
QV_IMPORT(host_upload_mesh) int host_upload_mesh(const float* verts, int n_floats, const unsigned int* idx, int n_indices);

/* Game keys as the host numbers them. */
enum {
    QV_KEY_W = 0, QV_KEY_A = 1, QV_KEY_S = 2, QV_KEY_D = 3, QV_KEY_E = 4, QV_KEY_Q = 5, QV_KEY_F = 6,
    QV_KEY_UP = 7, QV_KEY_DOWN = 8, QV_KEY_LEFT = 9, QV_KEY_RIGHT = 10, QV_KEY_SPACE = 11,
    QV_KEY_ENTER = 12, QV_KEY_SHIFT = 13, QV_KEY_ESCAPE = 14, QV_KEY_L1 = 15, QV_KEY_R1 = 16,
    QV_KEY_L2 = 17, QV_KEY_R2 = 18, QV_KEY_C = 19
};

#endif
