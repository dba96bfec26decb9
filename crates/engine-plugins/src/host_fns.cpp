/*
 * Registers every host function under the import module "env", using each C++ function's own name
 * as the import name and letting HostAdapter derive its WebAssembly type from the signature.
 * Registration stops at the first failure: every later define sees the error already set and does
 * nothing. The returned error therefore names the first function that could not be defined.
 */
#include "engine_plugins/host_fns.hpp"

#include "host_fn_adapter.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins {

namespace {

// The function is a template argument, so each host function gets its own adapter instantiation
// and a plain function-pointer callback.
template <auto F>
bool define(wasm::Linker& linker, const char* name, wasm::Error& error) {
    if (error) return false;
    if (!linker.define("env", name, detail::HostAdapter<F>::type(), &detail::HostAdapter<F>::call)) {
        error = std::string("host function \"env\".\"") + name + "\" could not be defined";
        return false;
    }
    return true;
}

}  // namespace

wasm::Error register_host_fns(wasm::Linker& linker) {
    using namespace host;
    wasm::Error e;
// The macro stringizes its argument, so the import name always matches the function the adapter
// wraps; names resolve in the host namespace.
#define QV_HOST_FN(name) define<&name>(linker, #name, e)
    QV_HOST_FN(host_dt);
    QV_HOST_FN(host_time);
    QV_HOST_FN(host_screen_w);
    QV_HOST_FN(host_screen_h);
    QV_HOST_FN(host_axis_x);
    QV_HOST_FN(host_axis_y);
    QV_HOST_FN(host_mouse_x);
    QV_HOST_FN(host_mouse_y);
    QV_HOST_FN(host_key_held);
    QV_HOST_FN(host_key_pressed);
    QV_HOST_FN(host_set_clear);
    QV_HOST_FN(host_set_camera2d);
    QV_HOST_FN(host_draw_sprite);
    QV_HOST_FN(host_draw_rect);
    QV_HOST_FN(host_draw_text);
    QV_HOST_FN(host_log);
    QV_HOST_FN(host_set_binocular);
    QV_HOST_FN(host_set_camera3d);
    QV_HOST_FN(host_set_light);
    QV_HOST_FN(host_set_fog);
    QV_HOST_FN(host_point_light);
    QV_HOST_FN(host_draw_mesh);
    QV_HOST_FN(host_draw_sprite3d);
    QV_HOST_FN(host_draw_face);
    QV_HOST_FN(host_draw_decal);
    QV_HOST_FN(host_draw_mesh_tex);
    QV_HOST_FN(host_upload_texture);
    QV_HOST_FN(host_particle);
    QV_HOST_FN(host_particle_dir);
    QV_HOST_FN(host_fire);
    QV_HOST_FN(host_mouse_dx);
    QV_HOST_FN(host_mouse_dy);
    QV_HOST_FN(host_mouse_held);
    QV_HOST_FN(host_mouse_pressed);
    QV_HOST_FN(host_set_cursor_grab);
    QV_HOST_FN(host_quit);
    QV_HOST_FN(host_play_sound);
    QV_HOST_FN(host_play_sound_at);
    QV_HOST_FN(host_play_loop_at);
    QV_HOST_FN(host_move_sound);
    QV_HOST_FN(host_stop_sound);
    QV_HOST_FN(host_play_music);
    QV_HOST_FN(host_set_volume);
    QV_HOST_FN(host_volume);
    QV_HOST_FN(host_input_device);
    QV_HOST_FN(host_trigger);
    QV_HOST_FN(host_text_width);
    QV_HOST_FN(host_line_height);
    QV_HOST_FN(host_locale);
    QV_HOST_FN(host_set_locale);
    QV_HOST_FN(host_translate);
    QV_HOST_FN(host_retain_mesh);
    QV_HOST_FN(host_retain_sprite3d);
    QV_HOST_FN(host_release);
    QV_HOST_FN(host_free_mesh);
    QV_HOST_FN(host_free_texture);
    QV_HOST_FN(host_save);
    QV_HOST_FN(host_load);
    QV_HOST_FN(host_upload_mesh);
#undef QV_HOST_FN
    // Still default-constructed when every one of the 59 definitions succeeded.
    return e;
}

}  // namespace engine_plugins
