// The three memory routines, seen through real host functions and a real
// guest memory: range rules, lossy UTF-8 and truncating writes.

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "engine_plugins/guest_memory.hpp"
#include "test_support.hpp"

namespace {

using qv_test::f32;
using qv_test::HostCall;
using qv_test::i32;

constexpr std::int32_t kPage = 65536;
const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeUtf8, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF\xFE", kFffd + kFffd},
        {"a\xC3", "a" + kFffd},                    // cut inside a two-byte character
        {"\xF0\x9F\x98" "x", kFffd + "x"},         // truncated four-byte sequence counts once
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},   // surrogate: no valid prefix
        {"\xC0\xAF", kFffd + kFffd},               // overlong
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine_plugins::decode_utf8_lossy(qv_test::bytes_of(c.in)), c.out) << c.in;
    }
}

// host_set_locale stores the text it reads, so it shows read_string's result.
TEST(ReadString, RangeRulesUseTheCurrentSize) {
    HostCall set_locale("host_set_locale");
    set_locale.poke(kPage - 2, "yz");
    set_locale.poke(10, "\xFF\xFE");
    struct Case {
        std::int32_t ptr;
        std::int32_t len;
        std::string expected;
    };
    const Case cases[] = {
        {kPage - 2, 2, "yz"},   {kPage - 1, 2, ""}, {kPage, 0, ""},      {-1, 1, ""},
        {100, -5, ""},          {INT_MIN, 4, ""},   {INT_MAX, 1, ""},    {1, INT_MAX, ""},
        {10, 2, kFffd + kFffd}, {0, 0, ""},
    };
    for (const auto& c : cases) {
        set_locale({i32(c.ptr), i32(c.len)});
        ASSERT_TRUE(set_locale.state.requested_locale);
        EXPECT_EQ(*set_locale.state.requested_locale, c.expected) << c.ptr << "," << c.len;
    }
}

// host_locale writes the plugin's language code with write_str.
TEST(WriteStr, WritesAPrefixThatFitsOrNothing) {
    HostCall locale("host_locale");
    locale.state.locale = "\x61\xC3\xA9xyz";  // 6 bytes, the second character two bytes long
    struct Case {
        std::int32_t ptr;
        std::int32_t cap;
        std::int32_t written;
    };
    const Case cases[] = {
        {100, 2, 2},        {100, 0, 0},   {100, -7, 0}, {100, 50, 6},
        {kPage - 3, 10, 0},  // the whole text would pass the end: nothing, not a shorter text
        {kPage - 6, 10, 6}, {kPage - 2, 2, 2}, {-1, 4, 0}, {INT_MIN, 4, 0},
    };
    for (const auto& c : cases) {
        auto mem = locale.memory();
        std::fill(mem.begin(), mem.end(), '.');
        EXPECT_EQ(locale({i32(c.ptr), i32(c.cap)}).i32, c.written) << c.ptr << "," << c.cap;
        if (c.written > 0) {
            EXPECT_EQ(locale.peek(c.ptr, c.written), locale.state.locale.substr(0, c.written));
            if (c.ptr + c.written < kPage) {
                EXPECT_EQ(locale.peek(c.ptr + c.written, 1), ".");
            }
        } else {
            EXPECT_EQ(std::count(mem.begin(), mem.end(), '.'), kPage) << "wrote outside the range";
        }
    }
    // The cut may fall inside a character.
    locale({i32(200), i32(2)});
    EXPECT_EQ(locale.peek(200, 2), "a\xC3");
}

TEST(ReadF32s, ReadsUnalignedLittleEndianOrZeros) {
    HostCall draw_mesh("host_draw_mesh");
    float m[16];
    for (int k = 0; k < 16; ++k) m[k] = static_cast<float>(k) + 0.5f;
    const std::string matrix(reinterpret_cast<const char*>(m), sizeof m);
    draw_mesh.poke(1, matrix);
    // The same matrix as the last 64 bytes of memory, so that a read ending
    // exactly at the end is told from one refused for a byte too many.
    draw_mesh.poke(kPage - 64, matrix);
    struct Case {
        std::int32_t ptr;
        bool readable;
    };
    const Case cases[] = {{1, true}, {kPage - 64, true}, {kPage - 63, false}, {-4, false}, {INT_MIN, false}};
    for (const auto& c : cases) {
        draw_mesh.state.meshes.clear();
        draw_mesh({i32(0), i32(c.ptr), f32(1), f32(1), f32(1), f32(1), i32(0)});
        ASSERT_EQ(draw_mesh.state.meshes.size(), 1u);
        const auto& model = draw_mesh.state.meshes[0].model;
        for (int k = 0; k < 16; ++k) EXPECT_EQ(model[k], c.readable ? m[k] : 0.0f) << c.ptr << " [" << k << "]";
    }
}

// A module without "memory" links and runs; all text is empty, all output 0.
TEST(GuestMemory, WithoutMemoryEverythingIsEmpty) {
    HostCall set_locale("host_set_locale", false);
    set_locale({i32(0), i32(4)});
    EXPECT_EQ(set_locale.state.requested_locale, std::string());

    HostCall locale("host_locale", false);
    locale.state.locale = "es";
    EXPECT_EQ(locale({i32(0), i32(10)}).i32, 0);

    HostCall draw_mesh("host_draw_mesh", false);
    draw_mesh({i32(1), i32(0), f32(1), f32(1), f32(1), f32(1), i32(0)});
    ASSERT_EQ(draw_mesh.state.meshes.size(), 1u);
    for (float v : draw_mesh.state.meshes[0].model) EXPECT_EQ(v, 0.0f);

    HostCall load("host_load", false);
    load.state.storage[""] = "value";
    EXPECT_EQ(load({i32(0), i32(3), i32(0), i32(10)}).i32, 0);  // the empty key exists; nothing written
}

// Memory grown inside the call is what the next host call sees.
TEST(GuestMemory, GrowthDuringTheCallIsSeen) {
    qv_test::Guest guest(R"((module
        (import "env" "host_set_locale" (func $set (param i32 i32)))
        (import "env" "host_locale" (func $get (param i32 i32) (result i32)))
        (memory (export "memory") 1)
        (func (export "grow_then_read") (result i32)
          (drop (memory.grow (i32.const 1)))
          (i32.store (i32.const 70000) (i32.const 0x776f7267))  ;; "grow"
          (call $set (i32.const 70000) (i32.const 4))
          (call $get (i32.const 131068) (i32.const 4)))))");
    guest.state.locale = "abcd";
    const engine_plugins::wasm::FuncType t{{}, {engine_plugins::wasm::ValType::I32}};
    EXPECT_EQ(guest.call("grow_then_read", t).i32, 4);
    EXPECT_EQ(guest.state.requested_locale, std::string("grow"));
    EXPECT_EQ(guest.peek(131068, 4), "abcd");
}

}  // namespace
