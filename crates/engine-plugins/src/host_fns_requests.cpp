// Audio, cursor, quit and language requests, carried out by the client.

#include <algorithm>
#include <cmath>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

namespace {

// NaN is no level: it keeps the plugin's current one, so no NaN ever reaches
// the audio engine or the settings file.
float volume_level(float requested, float current) {
    float v = std::isnan(requested) ? current : requested;
    if (std::isnan(v)) v = 0.0f;
    return std::max(0.0f, std::min(1.0f, v));
}

}  // namespace

void host_set_cursor_grab(Caller& c, i32 grab) { state(c).cursor_grab = grab != 0; }

void host_quit(Caller& c) { state(c).quit_requested = true; }

void host_play_sound(Caller& c, i32 name_ptr, i32 name_len) {
    state(c).audio.emplace_back(AudioCmd::PlaySound{read_string(c, name_ptr, name_len)});
}

void host_play_sound_at(Caller& c, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z) {
    state(c).audio.emplace_back(AudioCmd::PlaySoundAt{{x, y, z}, read_string(c, name_ptr, name_len)});
}

i32 host_play_loop_at(Caller& c, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z) {
    PluginState& s = state(c);
    s.loop_counter = (s.loop_counter + 1) & LOOP_COUNTER_MASK;
    const std::uint32_t handle = s.handle_base | s.loop_counter;
    s.audio.emplace_back(AudioCmd::PlayLoopAt{handle, {x, y, z}, read_string(c, name_ptr, name_len)});
    return static_cast<i32>(handle);
}

void host_move_sound(Caller& c, i32 handle, f32 x, f32 y, f32 z, f32 occlusion) {
    if (handle < 0) return;
    state(c).audio.emplace_back(AudioCmd::MoveSound{static_cast<std::uint32_t>(handle), {x, y, z}, occlusion});
}

void host_stop_sound(Caller& c, i32 handle) {
    if (handle < 0) return;
    state(c).audio.emplace_back(AudioCmd::StopSound{static_cast<std::uint32_t>(handle)});
}

void host_play_music(Caller& c, i32 name_ptr, i32 name_len) {
    state(c).audio.emplace_back(AudioCmd::PlayMusic{read_string(c, name_ptr, name_len)});
}

void host_set_volume(Caller& c, f32 sfx, f32 music) {
    PluginState& s = state(c);
    const float new_sfx = volume_level(sfx, s.volumes[0]);
    const float new_music = volume_level(music, s.volumes[1]);
    s.volumes = {new_sfx, new_music};
    s.audio.emplace_back(AudioCmd::SetVolume{new_sfx, new_music});
}

void host_set_locale(Caller& c, i32 code_ptr, i32 code_len) {
    state(c).requested_locale = read_string(c, code_ptr, code_len);
}

}  // namespace engine_plugins::host
