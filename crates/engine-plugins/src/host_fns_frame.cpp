// Queries of the frame snapshot: time, screen, input, volumes and text.

#include <string>

#include "engine_plugins/guest_memory.hpp"
#include "host_fns_impl.hpp"

namespace engine_plugins::host {

// These queries only read the snapshot held in the plugin state. They queue nothing, so none of
// them is admitted or counted.
f32 host_dt(Caller& c) { return state(c).dt; }
f32 host_time(Caller& c) { return state(c).time; }
f32 host_screen_w(Caller& c) { return state(c).screen_w; }
f32 host_screen_h(Caller& c) { return state(c).screen_h; }
f32 host_axis_x(Caller& c) { return state(c).axis[0]; }
f32 host_axis_y(Caller& c) { return state(c).axis[1]; }
f32 host_mouse_x(Caller& c) { return state(c).mouse_x; }
f32 host_mouse_y(Caller& c) { return state(c).mouse_y; }
f32 host_mouse_dx(Caller& c) { return state(c).mouse_dx; }
f32 host_mouse_dy(Caller& c) { return state(c).mouse_dy; }

// Numbers are taken as unsigned, so negative ones fall outside like large ones.
i32 host_key_held(Caller& c, i32 key) {
    const auto k = static_cast<std::uint32_t>(key);
    // E.g. key -1 becomes 4294967295, which fails the bound and reads as not held.
    return k < HOST_KEY_COUNT && state(c).keys_held[k] ? 1 : 0;
}

i32 host_key_pressed(Caller& c, i32 key) {
    const auto k = static_cast<std::uint32_t>(key);
    return k < HOST_KEY_COUNT && state(c).keys_pressed_now[k] ? 1 : 0;
}

i32 host_mouse_held(Caller& c, i32 button) {
    const auto b = static_cast<std::uint32_t>(button);
    return b < HOST_MOUSE_BUTTON_COUNT && state(c).mouse_held[b] ? 1 : 0;
}

i32 host_mouse_pressed(Caller& c, i32 button) {
    const auto b = static_cast<std::uint32_t>(button);
    return b < HOST_MOUSE_BUTTON_COUNT && state(c).mouse_pressed_now[b] ? 1 : 0;
}

// Any which above 0 selects the second level, music in host_set_volume's order; 0 and negatives
// select the sound-effects level.
f32 host_volume(Caller& c, i32 which) { return which > 0 ? state(c).volumes[1] : state(c).volumes[0]; }

i32 host_input_device(Caller& c) { return static_cast<i32>(state(c).input_device); }

// The same split applies here: which above 0 reads the second trigger, anything else the first.
f32 host_trigger(Caller& c, i32 which) { return which > 0 ? state(c).triggers[1] : state(c).triggers[0]; }

f32 host_text_width(Caller& c, i32 text_ptr, i32 text_len, f32 size) {
    PluginState& s = state(c);
    // The text is read into the reused scratch buffer without admit: nothing is queued, though
    // guest_read still charges fuel.
    read_string_into(c, text_ptr, text_len, s.text_scratch);
    const std::string_view text = s.text_scratch;
    // Without metrics, width is characters times 8 times size. E.g. 5 characters at size 2 give
    // 80, counting code points rather than bytes.
    if (const auto* metrics = s.text_metrics) return metrics->text_width(text, size);
    // The built-in 8x8 font: every character is 8 pixels wide at scale 1.
    return static_cast<f32>(count_chars(text)) * 8.0f * size;
}

f32 host_line_height(Caller& c, f32 size) {
    if (const auto* metrics = state(c).text_metrics) return metrics->line_height(size);
    return size * 8.0f;
}

i32 host_locale(Caller& c, i32 out_ptr, i32 out_cap) {
    // Returns the number of bytes written, cut to out_cap, with no terminator.
    return static_cast<i32>(write_str(c, out_ptr, out_cap, state(c).locale));
}

i32 host_translate(Caller& c, i32 key_ptr, i32 key_len, i32 out_ptr, i32 out_cap) {
    PluginState& s = state(c);
    read_string_into(c, key_ptr, key_len, s.text_scratch);
    const std::string_view key = s.text_scratch;
    // Without locales the key itself is returned. text then views the scratch buffer, which
    // nothing changes before write_str copies it.
    const std::string_view text = s.locales ? s.locales->t(s.locale, key) : key;
    return static_cast<i32>(write_str(c, out_ptr, out_cap, text));
}

}  // namespace engine_plugins::host
