// Registration and the frame, input and text queries.

#include <string>

#include <gtest/gtest.h>

#include "engine_plugins/host_fns.hpp"
#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
using qv_test::f32;
using qv_test::HostCall;
using qv_test::i32;

// The position in this table must match the registration order, and each type is compared in
// to_string's "(params) -> (results)" form.
TEST(HostFns, AreRegisteredInOrderWithTheirTypes) {
    const char* expected[][2] = {
        {"host_dt", "() -> (f32)"},
        {"host_time", "() -> (f32)"},
        {"host_screen_w", "() -> (f32)"},
        {"host_screen_h", "() -> (f32)"},
        {"host_axis_x", "() -> (f32)"},
        {"host_axis_y", "() -> (f32)"},
        {"host_mouse_x", "() -> (f32)"},
        {"host_mouse_y", "() -> (f32)"},
        {"host_key_held", "(i32) -> (i32)"},
        {"host_key_pressed", "(i32) -> (i32)"},
        {"host_set_clear", "(f32, f32, f32) -> ()"},
        {"host_set_camera2d", "(f32, f32, f32) -> ()"},
        {"host_draw_sprite", "(f32, f32, f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_draw_rect", "(f32, f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_draw_text", "(i32, i32, f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_log", "(i32, i32) -> ()"},
        {"host_set_binocular", "(f32, f32, f32) -> ()"},
        {"host_set_camera3d", "(f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_set_light", "(f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_set_fog", "(f32, f32, f32, f32) -> ()"},
        {"host_point_light", "(f32, f32, f32, f32, f32, f32, f32, f32) -> ()"},
        {"host_draw_mesh", "(i32, i32, f32, f32, f32, f32, i32) -> ()"},
        {"host_draw_sprite3d", "(f32, f32, f32, f32, f32, i32, f32, f32, f32, f32, f32, i32) -> ()"},
        {"host_draw_face", "(i32, i32, f32, f32, f32, f32) -> ()"},
        {"host_draw_decal", "(i32, i32, f32, f32, f32, f32, i32) -> ()"},
        {"host_draw_mesh_tex", "(i32, i32, f32, f32, f32, f32, i32, i32) -> ()"},
        {"host_upload_texture", "(i32, i32, i32, i32) -> (i32)"},
        {"host_particle", "(f32, f32, f32, f32, f32, f32, f32, f32, f32, i32) -> ()"},
        {"host_particle_dir", "(f32, f32, f32, f32, f32, f32, f32, f32, f32, f32, f32, f32, i32) -> ()"},
        {"host_fire", "(f32, f32, f32, f32, f32) -> ()"},
        {"host_mouse_dx", "() -> (f32)"},
        {"host_mouse_dy", "() -> (f32)"},
        {"host_mouse_held", "(i32) -> (i32)"},
        {"host_mouse_pressed", "(i32) -> (i32)"},
        {"host_set_cursor_grab", "(i32) -> ()"},
        {"host_quit", "() -> ()"},
        {"host_play_sound", "(i32, i32) -> ()"},
        {"host_play_sound_at", "(i32, i32, f32, f32, f32) -> ()"},
        {"host_play_loop_at", "(i32, i32, f32, f32, f32) -> (i32)"},
        {"host_move_sound", "(i32, f32, f32, f32, f32) -> ()"},
        {"host_stop_sound", "(i32) -> ()"},
        {"host_play_music", "(i32, i32) -> ()"},
        {"host_set_volume", "(f32, f32) -> ()"},
        {"host_volume", "(i32) -> (f32)"},
        {"host_input_device", "() -> (i32)"},
        {"host_trigger", "(i32) -> (f32)"},
        {"host_text_width", "(i32, i32, f32) -> (f32)"},
        {"host_line_height", "(f32) -> (f32)"},
        {"host_locale", "(i32, i32) -> (i32)"},
        {"host_set_locale", "(i32, i32) -> ()"},
        {"host_translate", "(i32, i32, i32, i32) -> (i32)"},
        {"host_retain_mesh", "(i32, i32, f32, f32, f32, f32, i32, i32) -> (i32)"},
        {"host_retain_sprite3d", "(f32, f32, f32, f32, f32, i32, f32, f32, f32, f32, f32, i32) -> (i32)"},
        {"host_release", "(i32) -> ()"},
        {"host_free_mesh", "(i32) -> ()"},
        {"host_free_texture", "(i32) -> ()"},
        {"host_save", "(i32, i32, i32, i32) -> ()"},
        {"host_load", "(i32, i32, i32, i32) -> (i32)"},
        {"host_upload_mesh", "(i32, i32, i32, i32) -> (i32)"},
    };
    // host_linker gives a linker holding only the host functions. Its definitions come back in
    // registration order.
    const auto& defs = qv_test::host_linker().definitions();
    ASSERT_EQ(defs.size(), engine_plugins::HOST_FN_COUNT);
    // This keeps the table in step with HOST_FN_COUNT, so a function added to the registry fails
    // here until it is listed.
    ASSERT_EQ(std::size(expected), engine_plugins::HOST_FN_COUNT);
    for (std::size_t n = 0; n < defs.size(); ++n) {
        EXPECT_EQ(defs[n].module, "env");
        EXPECT_EQ(defs[n].name, expected[n][0]) << n;
        EXPECT_EQ(wasm::to_string(defs[n].type), expected[n][1]) << defs[n].name;
    }
    // Defining them again fails: the names are taken.
    wasm::Linker again = qv_test::host_linker();
    // register_host_fns reports the clash on the taken names as true.
    EXPECT_TRUE(engine_plugins::register_host_fns(again));
}

TEST(HostQueries, PlainValuesComeFromTheSnapshot) {
    struct Case {
        const char* fn;
        // Each case names the state field that the query reads, through a pointer to a member.
        float engine_plugins::PluginState::*field;
    };
    using S = engine_plugins::PluginState;
    const Case cases[] = {
        {"host_dt", &S::dt},           {"host_time", &S::time},         {"host_screen_w", &S::screen_w},
        {"host_screen_h", &S::screen_h}, {"host_mouse_x", &S::mouse_x}, {"host_mouse_y", &S::mouse_y},
        {"host_mouse_dx", &S::mouse_dx}, {"host_mouse_dy", &S::mouse_dy},
    };
    for (const auto& c : cases) {
        HostCall call(c.fn);
        // 12.25 is exact in float, so exact equality is used.
        call.state.*c.field = 12.25f;
        EXPECT_EQ(call().f32, 12.25f) << c.fn;
    }
    HostCall axis_x("host_axis_x"), axis_y("host_axis_y");
    // host_axis_x returns the first element of the pair and host_axis_y the second.
    axis_x.state.axis = {0.5f, -0.25f};
    axis_y.state.axis = {0.5f, -0.25f};
    EXPECT_EQ(axis_x().f32, 0.5f);
    EXPECT_EQ(axis_y().f32, -0.25f);
    HostCall device("host_input_device");
    device.state.input_device = 2;
    EXPECT_EQ(device().i32, 2);
}

TEST(HostQueries, KeysAndButtonsOutsideTheirRangeAreUp) {
    HostCall held("host_key_held"), pressed("host_key_pressed");
    held.state.keys_held.fill(true);
    pressed.state.keys_pressed_now[13] = true;
    // Keys 0 to 19 are in range. 19 is the last that reads as held.
    for (int k : {0, 13, 19}) EXPECT_EQ(held({i32(k)}).i32, 1) << k;
    // 20, negatives and large values read as up even though every in-range key is held.
    for (int k : {20, -1, INT32_MIN, 1 << 16}) EXPECT_EQ(held({i32(k)}).i32, 0) << k;
    EXPECT_EQ(pressed({i32(13)}).i32, 1);
    EXPECT_EQ(pressed({i32(14)}).i32, 0);

    HostCall mouse_held("host_mouse_held"), mouse_pressed("host_mouse_pressed");
    mouse_held.state.mouse_held = {false, false, true};
    mouse_pressed.state.mouse_pressed_now.fill(true);
    EXPECT_EQ(mouse_held({i32(2)}).i32, 1);
    EXPECT_EQ(mouse_held({i32(0)}).i32, 0);
    EXPECT_EQ(mouse_pressed({i32(1)}).i32, 1);
    // Mouse buttons run 0 to 2, so 3 reads as up although every in-range button is pressed.
    EXPECT_EQ(mouse_pressed({i32(3)}).i32, 0);
    EXPECT_EQ(mouse_pressed({i32(-1)}).i32, 0);
}

TEST(HostQueries, PositiveWhichPicksTheSecondLevel) {
    HostCall volume("host_volume"), trigger("host_trigger");
    volume.state.volumes = {0.2f, 0.9f};
    trigger.state.triggers = {0.1f, 0.7f};
    struct Case {
        std::int32_t which;
        float volume;
        float trigger;
    };
    // Any positive which, not only 1, selects the second entry. Zero and every negative select the
    // first.
    for (const Case& c : {Case{2, 0.9f, 0.7f}, Case{1, 0.9f, 0.7f}, Case{0, 0.2f, 0.1f}, Case{-3, 0.2f, 0.1f},
                          Case{INT32_MIN, 0.2f, 0.1f}}) {
        EXPECT_EQ(volume({i32(c.which)}).f32, c.volume) << c.which;
        EXPECT_EQ(trigger({i32(c.which)}).f32, c.trigger) << c.which;
    }
}

TEST(HostQueries, TextSizeUsesTheFontOrTheBuiltInFallback) {
    qv_test::FakeMetrics metrics;
    HostCall width("host_text_width"), height("host_line_height");
    width.poke(0, "abc");
    width.poke(16, "a\xC3\xA9" "b");  // three characters in four bytes
    width.poke(32, "\xFF");
    // Without text_metrics, width is 8 × size per decoded character: 3 × 8 × 2 = 48.
    EXPECT_EQ(width({i32(0), i32(3), f32(2)}).f32, 48.0f);
    // Four bytes decode to three characters, so the width is again 48.
    EXPECT_EQ(width({i32(16), i32(4), f32(2)}).f32, 48.0f);
    EXPECT_EQ(width({i32(32), i32(1), f32(1)}).f32, 8.0f);  // U+FFFD counts as one
    EXPECT_EQ(width({i32(-1), i32(3), f32(2)}).f32, 0.0f);
    // The fallback line height is 8 × size: 8 × 2 = 16.
    EXPECT_EQ(height({f32(2)}).f32, 16.0f);

    width.state.text_metrics = &metrics;
    height.state.text_metrics = &metrics;
    // Once text_metrics is set, the sizes come from FakeMetrics instead of the 8-unit fallback.
    EXPECT_EQ(width({i32(16), i32(4), f32(2)}).f32, 80.0f);
    EXPECT_EQ(height({f32(2)}).f32, 24.0f);
}

TEST(HostQueries, TranslateFallsBackToTheFallbackLanguageThenTheKey) {
    // "en" is the fallback language, used when the current locale has no entry for a key.
    engine_core::i18n::Locales locales("en");
    locales.add("es", "hello", "hola");
    locales.add("en", "hello", "hello!");
    locales.add("en", "bye", "adi\xC3\xB3s");
    HostCall translate("host_translate");
    translate.state.locale = "es";
    translate.poke(0, "hello");
    translate.poke(8, "bye");
    translate.poke(16, "missing");
    auto run = [&](std::int32_t key, std::int32_t len, std::int32_t cap) {
        // The arguments are key pointer, key length, output pointer 1000 and capacity. The result
        // is the number of bytes written, and run reads back that many.
        const std::int32_t n = translate({i32(key), i32(len), i32(1000), i32(cap)}).i32;
        return translate.peek(1000, static_cast<std::size_t>(n));
    };
    // With locales still null, the key itself is written.
    EXPECT_EQ(run(0, 5, 64), "hello");  // no table: the key itself
    translate.state.locales = &locales;
    EXPECT_EQ(run(0, 5, 64), "hola");
    // "bye" has no "es" entry, so the "en" text is used.
    EXPECT_EQ(run(8, 3, 64), "adi\xC3\xB3s");
    // The key is in neither language, so the key itself comes back.
    EXPECT_EQ(run(16, 7, 64), "missing");
    // A capacity of 4 cuts "adiós" after its first byte of "ó", leaving an incomplete character.
    EXPECT_EQ(run(8, 3, 4), "adi\xC3");
    EXPECT_EQ(run(0, 5, 0), "");
}

}  // namespace
