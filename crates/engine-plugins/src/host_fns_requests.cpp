// Audio, cursor, quit and language requests, carried out by the client.

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

namespace {

// Builds the request in its place in the list: a temporary AudioCmd moved in
// makes g++ warn about the strings of the other alternatives.
template <typename Request>
void queue(PluginState& s, Request&& request) {
    s.audio.emplace_back().cmd.template emplace<std::decay_t<Request>>(std::forward<Request>(request));
}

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
    std::string name;
    if (!admit_text(c, name_ptr, name_len, name)) return;
    queue(state(c), AudioCmd::PlaySound{std::move(name)});
}

void host_play_sound_at(Caller& c, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z) {
    std::string name;
    if (!admit_text(c, name_ptr, name_len, name)) return;
    queue(state(c), AudioCmd::PlaySoundAt{{x, y, z}, std::move(name)});
}

i32 host_play_loop_at(Caller& c, i32 name_ptr, i32 name_len, f32 x, f32 y, f32 z) {
    PluginState& s = state(c);
    std::string name;
    // A refused request ends the call: the handle it gets is never used.
    if (!admit_text(c, name_ptr, name_len, name)) return 0;
    s.loop_counter = (s.loop_counter + 1) & LOOP_COUNTER_MASK;
    const std::uint32_t handle = s.handle_base | s.loop_counter;
    queue(s, AudioCmd::PlayLoopAt{handle, {x, y, z}, std::move(name)});
    return static_cast<i32>(handle);
}

void host_move_sound(Caller& c, i32 handle, f32 x, f32 y, f32 z, f32 occlusion) {
    if (handle < 0 || !admit(c)) return;
    queue(state(c), AudioCmd::MoveSound{static_cast<std::uint32_t>(handle), {x, y, z}, occlusion});
}

void host_stop_sound(Caller& c, i32 handle) {
    if (handle < 0 || !admit(c)) return;
    queue(state(c), AudioCmd::StopSound{static_cast<std::uint32_t>(handle)});
}

void host_play_music(Caller& c, i32 name_ptr, i32 name_len) {
    std::string name;
    if (!admit_text(c, name_ptr, name_len, name)) return;
    queue(state(c), AudioCmd::PlayMusic{std::move(name)});
}

void host_set_volume(Caller& c, f32 sfx, f32 music) {
    PluginState& s = state(c);
    if (!admit(c)) return;
    const float new_sfx = volume_level(sfx, s.volumes[0]);
    const float new_music = volume_level(music, s.volumes[1]);
    s.volumes = {new_sfx, new_music};
    queue(s, AudioCmd::SetVolume{new_sfx, new_music});
}

void host_set_locale(Caller& c, i32 code_ptr, i32 code_len) {
    // Replaces the previous request, but its bytes are copied all the same.
    std::string code;
    if (!admit_text(c, code_ptr, code_len, code)) return;
    state(c).requested_locale = std::move(code);
}

}  // namespace engine_plugins::host
