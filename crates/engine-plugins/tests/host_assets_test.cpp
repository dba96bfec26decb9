// Uploads, frees and retained draws as host functions record them.

#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using qv_test::f32;
using qv_test::HostCall;
using qv_test::i32;

constexpr std::int32_t kPage = 65536;

// Each handle is 100000 plus tex_base plus the number of textures already pending. The first
// upload gets 100000 + 3 + 0 = 100003, and the second sees one pending, so it gets 100004.
TEST(HostUploads, TextureHandlesCountFromTheTableLength) {
    HostCall upload("host_upload_texture");
    upload.state.tex_base = 3;
    upload.poke(16, "\x01\x02\x03\x04\x05\x06\x07\x08");
    // The arguments are pointer, width, height and a flag. A 2×1 texture at four bytes per pixel
    // takes all 8 poked bytes, and a flag of 0 leaves pixel false.
    EXPECT_EQ(upload({i32(16), i32(2), i32(1), i32(0)}).i32, 100003);
    // A 1×1 texture takes only the first 4 bytes. Any nonzero flag, here 9, sets pixel.
    EXPECT_EQ(upload({i32(16), i32(1), i32(1), i32(9)}).i32, 100004);
    const auto& t = upload.state.pending_textures;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t[0].w, 2u);
    EXPECT_FALSE(t[0].pixel);
    EXPECT_EQ(t[1].data.size(), 4u);
    EXPECT_TRUE(t[1].pixel);
}

// A texture whose bytes cannot be read is still queued and still gets a handle, but with no data.
// It keeps its height and width, except that a negative width becomes 0.
TEST(HostUploads, UnreadableTexturesAreQueuedEmpty) {
    struct Case {
        std::int32_t ptr, w, h;
        std::uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {0, 65536, 65536, 65536, 65536},  // 2^34 bytes: outside any memory, never taken modulo 2^32
        {0, 32768, 65536, 32768, 65536},  // 2^33 bytes, 0 modulo 2^32
        {kPage - 3, 1, 1, 1, 1},
        {-4, 1, 1, 1, 1},
        {0, -2, 5, 0, 5},
        {0, 4, 0, 4, 0},
        {0, INT_MAX, INT_MAX, INT_MAX, INT_MAX},
    };
    // Every case uses a 1×1 or larger size at four bytes per pixel. Any size whose byte count
    // wraps in 32 bits, such as 2^33 ≡ 0, must still be refused rather than read as empty.
    HostCall upload("host_upload_texture");
    for (const auto& c : cases) {
        // The queue is cleared each time because the handle counts pending textures. With tex_base
        // left at 0, this keeps every returned handle at 100000.
        upload.state.pending_textures.clear();
        EXPECT_EQ(upload({i32(c.ptr), i32(c.w), i32(c.h), i32(1)}).i32, 100000);
        const auto& t = upload.state.pending_textures.at(0);
        EXPECT_TRUE(t.data.empty()) << c.w << "x" << c.h;
        EXPECT_EQ(t.w, c.want_w);
        EXPECT_EQ(t.h, c.want_h);
    }
}

// Each vertex takes 8 floats: position 3, normal 3, uv 2. A partial vertex at the end is dropped.
// Handles are 1000 plus mesh_base plus the pending count, so the five uploads return 1005 through
// 1009.
TEST(HostUploads, MeshesTakeWholeVerticesAndReadableIndices) {
    HostCall upload("host_upload_mesh");
    upload.state.mesh_base = 5;
    float f[20];
    for (int k = 0; k < 20; ++k) f[k] = static_cast<float>(k);
    upload.poke(0, std::string(reinterpret_cast<char*>(f), sizeof f));
    const std::uint32_t idx[3] = {2, 0, 0xFFFFFFFFu};
    upload.poke(200, std::string(reinterpret_cast<const char*>(idx), sizeof idx));

    // 20 floats make 2 whole vertices, and the 3 indices at 200 are all readable.
    EXPECT_EQ(upload({i32(0), i32(20), i32(200), i32(3)}).i32, 1005);
    // A negative index count gives no indices but keeps the vertices.
    EXPECT_EQ(upload({i32(0), i32(16), i32(200), i32(-3)}).i32, 1006);
    // Three 4-byte indices starting 8 bytes before the end need 12 bytes. They pass the end, so
    // the mesh gets no indices.
    EXPECT_EQ(upload({i32(0), i32(8), i32(kPage - 8), i32(3)}).i32, 1007);
    // A negative vertex pointer is outside the memory.
    EXPECT_EQ(upload({i32(-8), i32(8), i32(200), i32(0)}).i32, 1008);
    // The float count is INT_MAX at the very end of memory. The expectations below show that no
    // vertices are taken from it.
    EXPECT_EQ(upload({i32(kPage), i32(INT_MAX), i32(0), i32(0)}).i32, 1009);

    const auto& m = upload.state.pending_meshes;
    ASSERT_EQ(m.size(), 5u);
    ASSERT_EQ(m[0].vertices.size(), 2u);  // the last 4 floats are ignored
    // Vertex 1 starts at float 8, because each vertex holds 8 floats.
    EXPECT_EQ(m[0].vertices[1].position, glm::vec3(8, 9, 10));
    EXPECT_EQ(m[0].vertices[1].normal, glm::vec3(11, 12, 13));
    EXPECT_EQ(m[0].vertices[1].uv, glm::vec2(14, 15));
    EXPECT_EQ(m[0].indices, (std::vector<std::uint32_t>{2, 0, 0xFFFFFFFFu}));  // not checked against vertices
    EXPECT_TRUE(m[1].indices.empty());
    EXPECT_EQ(m[1].vertices.size(), 2u);
    EXPECT_EQ(m[2].vertices.size(), 1u);
    EXPECT_TRUE(m[2].indices.empty());  // indices pass the end
    // Vertex floats outside the memory give no vertices (and allocate nothing).
    EXPECT_TRUE(m[3].vertices.empty());
    EXPECT_TRUE(m[4].vertices.empty());
}

// Released slots are reused last-released-first. After releasing 1 then 0, the next takes get 0,
// then 1, then the unused slot 3.
TEST(HostRetained, SlotsReuseTheMostRecentlyReleased) {
    namespace wasm = engine_plugins::wasm;
    qv_test::Guest guest(R"((module
        (import "env" "host_retain_sprite3d"
          (func $retain (param f32 f32 f32 f32 f32 i32 f32 f32 f32 f32 f32 i32) (result i32)))
        (import "env" "host_release" (func $release (param i32)))
        (func (export "take") (result i32)
          (call $retain (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) (i32.const 100000)
                        (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 0) (i32.const 1)))
        (func (export "release") (param i32) (call $release (local.get 0)))))");
    const wasm::FuncType take_type{{}, {wasm::ValType::I32}};
    const wasm::FuncType release_type{{wasm::ValType::I32}, {}};
    auto take = [&] { return guest.call("take", take_type).i32; };
    auto release = [&](std::int32_t slot) { guest.call("release", release_type, {i32(slot)}); };
    EXPECT_EQ(take(), 0);
    EXPECT_EQ(take(), 1);
    EXPECT_EQ(take(), 2);
    release(1);
    release(0);
    EXPECT_EQ(take(), 0);
    EXPECT_EQ(take(), 1);
    EXPECT_EQ(take(), 3);

    // Only slots 0 to 3 have been handed out, so 4 is out of range along with the others. The free
    // list check below shows that none of them was queued.
    for (std::int32_t bad : {-1, 4, 99, INT_MIN}) release(bad);
    release(2);
    release(2);  // already empty: not pushed twice
    EXPECT_EQ(guest.state.retained_free, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(take(), 2);
    // With the free list empty, take goes on to the next new slot.
    EXPECT_EQ(take(), 4);
}

// The argument order is mesh, matrix pointer, r g b a, emissive flag, texture. The negative mesh
// handle becomes 0, the texture -9 becomes 0, and the nonzero flag 5 sets emissive.
TEST(HostRetained, RetainedMeshIsBuiltLikeATexturedDraw) {
    HostCall retain("host_retain_mesh");
    retain.poke(0, std::string(64, '\0'));
    EXPECT_EQ(retain({i32(-2), i32(0), f32(1), f32(2), f32(3), f32(4), i32(5), i32(-9)}).i32, 0);
    const auto& slot = retain.state.retained.at(0);
    ASSERT_TRUE(slot);
    const auto& cmd = std::get<engine_plugins::Retained::Mesh>(slot->draw).cmd;
    EXPECT_EQ(cmd.mesh, 0u);
    EXPECT_EQ(cmd.texture, 0u);
    EXPECT_TRUE(cmd.emissive);
    EXPECT_FALSE(cmd.decal);
    EXPECT_EQ(cmd.kind, engine_plugins::MeshCmd::Kind::Normal);
    EXPECT_EQ(cmd.color, glm::vec4(1, 2, 3, 4));
}

// A freed handle is queued as its offset from the plugin's base: 1000 for meshes and 100000 for
// textures. 1003 is queued as 3, and INT_MAX as INT_MAX - 1000. Handles below the base, including
// negatives, are dropped.
TEST(HostFrees, OnlyHandlesOfThePluginsSpaceAreQueued) {
    HostCall free_mesh("host_free_mesh"), free_tex("host_free_texture");
    for (std::int32_t h : {999, 5, 0, -1, 1000, 1003, INT_MIN, INT_MAX}) free_mesh({i32(h)});
    for (std::int32_t h : {99999, 0, -100000, 100000, 100002}) free_tex({i32(h)});
    EXPECT_EQ(free_mesh.state.free_meshes, (std::vector<std::uint32_t>{0, 3, INT_MAX - 1000u}));
    EXPECT_EQ(free_tex.state.free_textures, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
