// Audio, cursor, quit and language requests, and the persistent store.

#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace wasm = engine_plugins::wasm;
using engine_plugins::AudioCmd;
using qv_test::f32;
using qv_test::HostCall;
using qv_test::i32;

// Loop handles are the plugin's handle_base ORed with a 20-bit counter that is advanced before
// use. With base 1<<20, the first two calls give 1048577 and 1048578. From 0xFFFFE the counter
// goes to 0xFFFFF, wraps to 0 (giving exactly 1<<20), then goes on to 1.
TEST(HostAudio, LoopHandlesCombineThePluginBaseAndA20BitCounter) {
    HostCall loop("host_play_loop_at");
    loop.state.handle_base = 1u << 20;
    loop.poke(0, "fire.wav");
    // Arguments are the name's pointer and length, then x, y, z. "fire.wav" is 8 bytes at offset
    // 0.
    EXPECT_EQ(loop({i32(0), i32(8), f32(1), f32(2), f32(3)}).i32, 1048577);
    EXPECT_EQ(loop({i32(0), i32(8), f32(1), f32(2), f32(3)}).i32, 1048578);
    loop.state.loop_counter = 0xFFFFE;
    EXPECT_EQ(loop({i32(0), i32(8), f32(0), f32(0), f32(0)}).i32, (1 << 20) | 0xFFFFF);
    EXPECT_EQ(loop({i32(0), i32(8), f32(0), f32(0), f32(0)}).i32, 1 << 20);  // the counter passes 0
    EXPECT_EQ(loop({i32(0), i32(8), f32(0), f32(0), f32(0)}).i32, (1 << 20) | 1);

    const auto& first = std::get<AudioCmd::PlayLoopAt>(loop.state.audio.at(0).cmd);
    EXPECT_EQ(first.handle, 1048577u);
    EXPECT_EQ(first.pos, glm::vec3(1, 2, 3));
    EXPECT_EQ(first.name, "fire.wav");
    // tag() numbers the command kind: PlayLoopAt is 2 here, PlaySound 0, PlayMusic 5 and SetVolume
    // 6 elsewhere in this file.
    EXPECT_EQ(loop.state.audio.at(0).tag(), 2u);

    // A second HostCall has its own state, so its counter starts afresh: (2<<20)+1 = 2097153.
    HostCall second("host_play_loop_at");
    second.state.handle_base = 2u << 20;
    EXPECT_EQ(second({i32(0), i32(0), f32(0), f32(0), f32(0)}).i32, 2097153);
}

// Seven guest calls yield five records. A pointer outside memory still records, with an empty
// name. The move and the stop with negative handles record nothing.
TEST(HostAudio, EachCallAppendsOneRecordAndNegativeHandlesNone) {
    qv_test::Guest guest(R"((module
        (import "env" "host_play_sound" (func $play (param i32 i32)))
        (import "env" "host_play_sound_at" (func $play_at (param i32 i32 f32 f32 f32)))
        (import "env" "host_move_sound" (func $move (param i32 f32 f32 f32 f32)))
        (import "env" "host_stop_sound" (func $stop (param i32)))
        (import "env" "host_play_music" (func $music (param i32 i32)))
        (memory (export "memory") 1)
        (data (i32.const 0) "a.wav" "m.wav")
        (func (export "update")
          (call $play (i32.const 0) (i32.const 5))
          (call $play_at (i32.const -1) (i32.const 5) (f32.const 1) (f32.const 2) (f32.const 3))
          (call $move (i32.const -1) (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 0))
          (call $move (i32.const 7) (f32.const 4) (f32.const 5) (f32.const 6) (f32.const 0.5))
          (call $stop (i32.const -5))
          (call $stop (i32.const 9))
          (call $music (i32.const 5) (i32.const 5)))))");
    // The data segment puts "a.wav" at bytes 0–4 and "m.wav" at 5–9, hence the pointers 0 and 5
    // with length 5.
    guest.run("update");
    const auto& a = guest.state.audio;
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(std::get<AudioCmd::PlaySound>(a[0].cmd).name, "a.wav");
    EXPECT_EQ(std::get<AudioCmd::PlaySoundAt>(a[1].cmd).name, "");  // outside the memory: empty name
    EXPECT_EQ(std::get<AudioCmd::PlaySoundAt>(a[1].cmd).pos, glm::vec3(1, 2, 3));
    const auto& move = std::get<AudioCmd::MoveSound>(a[2].cmd);
    EXPECT_EQ(move.handle, 7u);
    EXPECT_EQ(move.pos, glm::vec3(4, 5, 6));
    EXPECT_EQ(move.occlusion, 0.5f);
    EXPECT_EQ(std::get<AudioCmd::StopSound>(a[3].cmd).handle, 9u);
    EXPECT_EQ(std::get<AudioCmd::PlayMusic>(a[4].cmd).name, "m.wav");
    EXPECT_EQ(a[0].tag(), 0u);
    EXPECT_EQ(a[4].tag(), 5u);
}

// Each case starts from sfx 0.3 and music 0.6. Finite levels clamp to [0, 1], and infinities clamp
// to the nearer end. A NaN leaves that bus at its current level, as in the third and fourth cases.
TEST(HostAudio, VolumesAreClampedStoredAtOnceAndNeverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float sfx, music;
        float want_sfx, want_music;
    };
    const Case cases[] = {
        {1.5f, -0.2f, 1.0f, 0.0f},
        {0.2f, 0.9f, 0.2f, 0.9f},
        {nan, 0.5f, 0.3f, 0.5f},  // NaN keeps the plugin's current level of that bus
        {0.1f, nan, 0.1f, 0.6f},
        {inf, -inf, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        qv_test::Guest guest(R"((module
            (import "env" "host_set_volume" (func $set (param f32 f32)))
            (import "env" "host_volume" (func $get (param i32) (result f32)))
            (func (export "set_then_get") (param f32 f32 i32) (result f32)
              (call $set (local.get 0) (local.get 1))
              (call $get (local.get 2)))))");
        guest.state.volumes = {0.3f, 0.6f};
        // The type passed to call must match the export's signature: two f32 levels and the bus
        // index, returning f32.
        const wasm::FuncType t{{wasm::ValType::F32, wasm::ValType::F32, wasm::ValType::I32}, {wasm::ValType::F32}};
        // host_volume sees the new level within the same call.
        EXPECT_EQ(guest.call("set_then_get", t, {f32(c.sfx), f32(c.music), i32(0)}).f32, c.want_sfx);
        // volumes[1] is the music bus; bus 0 (sfx) is read back through host_volume.
        EXPECT_EQ(guest.state.volumes[1], c.want_music);
        // The SetVolume record carries the resolved levels, not the raw arguments.
        const auto& v = std::get<AudioCmd::SetVolume>(guest.state.audio.at(0).cmd);
        EXPECT_EQ(v.sfx, c.want_sfx);
        EXPECT_EQ(v.music, c.want_music);
        EXPECT_EQ(guest.state.audio.at(0).tag(), 6u);
    }
}

// Any nonzero argument grabs the cursor, as 7 and -1 show. Quitting twice still leaves just the
// flag set.
TEST(HostRequests, CursorQuitAndLanguage) {
    HostCall grab("host_set_cursor_grab"), quit("host_quit"), locale("host_set_locale");
    EXPECT_FALSE(grab.state.cursor_grab);
    grab({i32(7)});
    EXPECT_EQ(grab.state.cursor_grab, true);
    grab({i32(0)});
    EXPECT_EQ(grab.state.cursor_grab, false);
    grab({i32(-1)});
    EXPECT_EQ(grab.state.cursor_grab, true);

    quit();
    quit();
    EXPECT_TRUE(quit.state.quit_requested);

    // The adjacent literals join into "frde", so offset 0 is "fr" and offset 2 is "de"; the later
    // request replaces the earlier one.
    locale.poke(0, "fr" "de");
    locale({i32(0), i32(2)});
    locale({i32(2), i32(2)});
    EXPECT_EQ(locale.state.requested_locale, std::string("de"));
}

// Guest memory is one 65536-byte page. The constructor lays out "key" at 0 (3 bytes), "0123456789"
// at 8 (10 bytes) and "other" at 24 (5 bytes), and the helpers name their arguments by these
// offsets.
class StoreTest : public ::testing::Test {
protected:
    StoreTest()
        : guest(R"((module
            (import "env" "host_save" (func $save (param i32 i32 i32 i32)))
            (import "env" "host_load" (func $load (param i32 i32 i32 i32) (result i32)))
            (memory (export "memory") 1)
            (func (export "save") (param i32 i32 i32 i32)
              (call $save (local.get 0) (local.get 1) (local.get 2) (local.get 3)))
            (func (export "load") (param i32 i32 i32 i32) (result i32)
              (call $load (local.get 0) (local.get 1) (local.get 2) (local.get 3)))))") {
        guest.poke(0, "key");
        guest.poke(8, "0123456789");
        guest.poke(24, "other");
    }
    void save(std::int32_t kp, std::int32_t kl, std::int32_t vp, std::int32_t vl) {
        guest.call("save", four_i32, {i32(kp), i32(kl), i32(vp), i32(vl)});
    }
    std::int32_t load(std::int32_t kp, std::int32_t kl, std::int32_t op, std::int32_t cap) {
        return guest.call("load", four_i32_result, {i32(kp), i32(kl), i32(op), i32(cap)}).i32;
    }

    const wasm::FuncType four_i32{{wasm::ValType::I32, wasm::ValType::I32, wasm::ValType::I32, wasm::ValType::I32}, {}};
    // The same four i32 parameters as save, with the i32 length result of load.
    const wasm::FuncType four_i32_result{four_i32.params, {wasm::ValType::I32}};
    qv_test::Guest guest;
};

// Re-saving an identical value leaves storage_dirty false. Saving "other" under the same key
// replaces the old value and sets the flag again.
TEST_F(StoreTest, OnlyAChangedValueMarksTheStoreDirty) {
    save(0, 3, 8, 10);
    EXPECT_TRUE(guest.state.storage_dirty);
    guest.state.storage_dirty = false;
    save(0, 3, 8, 10);
    EXPECT_FALSE(guest.state.storage_dirty);
    save(0, 3, 24, 5);
    EXPECT_TRUE(guest.state.storage_dirty);
    EXPECT_EQ(guest.state.storage, (engine_plugins::Storage{{"key", "other"}}));
    // Outside the memory: the empty key and the empty value.
    save(-1, 3, 70000, 2);
    EXPECT_EQ(guest.state.storage.at(""), "");
}

// load returns -1 for a missing key but 0 for a key saved with an empty value. A value fitting in
// cap is copied whole and its length returned.
TEST_F(StoreTest, LoadTellsMissingFromEmptyAndTruncates) {
    EXPECT_EQ(load(0, 3, 100, 16), -1);
    save(0, 3, 8, 10);
    save(24, 5, 0, 0);
    EXPECT_EQ(load(0, 3, 100, 16), 10);
    EXPECT_EQ(guest.peek(100, 10), "0123456789");
    // With cap 4 only "0123" is written and 4 returned. The byte after it stays the page's zero,
    // as the five-byte peek shows.
    EXPECT_EQ(load(0, 3, 200, 4), 4);
    EXPECT_EQ(guest.peek(200, 5), std::string("0123") + '\0');
    // A negative cap, or an output range that would cross the end of memory (65532 + 10 > 65536),
    // gives 0.
    EXPECT_EQ(load(0, 3, 300, -1), 0);
    EXPECT_EQ(load(0, 3, 65536 - 4, 10), 0);  // the value would pass the end
    EXPECT_EQ(load(24, 5, 300, 8), 0);        // saved empty
}

}  // namespace
