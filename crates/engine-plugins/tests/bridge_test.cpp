// The per-frame bridge end to end: real modules, a recording asset store and
// a text-measuring double.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "test_support.hpp"

namespace {

using engine_plugins::AudioCmd;
using engine_plugins::PluginHost;
using qv_test::Frame;
using qv_test::load_text;
using qv_test::plugin_module;

// Built-in meshes get asset ids 10..15 from the recording store; uploads follow.
constexpr engine_core::assets::MeshId kCube = 10, kCone = 13;

// A plugin whose "update" runs `body`; `fields` may add globals and functions.
// The global $frame counts the updates, starting at 0 in the body.
std::string update(std::string_view body, std::string_view fields = "") {
    // The body runs before the increment appended after it, so it sees $frame as the number of
    // earlier updates. Fields go ahead of the update function, so they can declare the globals,
    // data, functions and init export that a body uses.
    return plugin_module("(global $frame (mut i32) (i32.const 0))\n" + std::string(fields) +
                         "(func (export \"update\")\n" + std::string(body) +
                         "\n(global.set $frame (i32.add (global.get $frame) (i32.const 1))))");
}

// Four f32 ones, spliced in wherever a call takes four floats in a row.
const char* kWhite = "(f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1)";

// A textured mesh draw in which only the handle and the texture are WAT expressions; every other
// operand is fixed.
std::string draw_mesh(const std::string& handle, const std::string& tex = "(i32.const 0)") {
    return "(call $host_draw_mesh_tex " + handle + " (i32.const 0) " + kWhite + " (i32.const 0) " + tex + ")\n";
}
// A 3D sprite at the origin whose texture operand varies; the tests below check which textures
// keep it in the render list.
std::string sprite3d(const std::string& tex) {
    return "(call $host_draw_sprite3d (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) " + tex +
           " " + kWhite + " (f32.const 0) (i32.const 1))\n";
}
// Uploads a one-triangle mesh whose floats and indices sit at 512 and 768.
const char* kUploadMesh = "(call $host_upload_mesh (i32.const 512) (i32.const 24) (i32.const 768) (i32.const 3))";
// The final operand chooses the kind of upload: 0 reaches the store as create_texture_rgba and 1
// as create_texture_pixel with four bytes, as the next test shows.
const char* kUploadTexture = "(call $host_upload_texture (i32.const 1024) (i32.const 1) (i32.const 1) (i32.const 0))";

// No plugin is loaded, yet the first frame creates six meshes, and a second frame adds no call.
// Each pair in sizes is the vertex and index count of one mesh, in creation order.
TEST(Bridge, FirstUpdateCreatesTheBuiltInMeshesOnce) {
    PluginHost host(qv_test::TEST_FUEL);
    Frame frame;
    frame.run(host);
    frame.run(host);
    // The recording asset store double logs every create and free it receives.
    const auto& calls = frame.assets.calls;
    ASSERT_EQ(calls.size(), 6u);
    const std::pair<std::size_t, std::size_t> sizes[] = {{24, 36}, {425, 2304}, {100, 192}, {66, 96}, {4, 6}, {18, 24}};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(calls[k].op, "create_mesh");
        EXPECT_EQ(calls[k].vertices, sizes[k].first) << k;
        EXPECT_EQ(calls[k].indices, sizes[k].second) << k;
    }
    EXPECT_EQ(host.builtin_meshes, (std::array<engine_core::assets::MeshId, 6>{10, 11, 12, 13, 14, 15}));
}

TEST(Bridge, SnapshotCopiesTheFrame) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(R"(
        (call $host_draw_rect (call $host_screen_w) (call $host_screen_h) (call $host_dt) (call $host_time)
                              (call $host_axis_x) (call $host_axis_y) (call $host_mouse_x) (call $host_mouse_y))
        (call $host_draw_rect (call $host_mouse_dx) (call $host_mouse_dy)
                              (call $host_trigger (i32.const 0)) (call $host_trigger (i32.const 1))
                              (call $host_volume (i32.const 0)) (call $host_volume (i32.const 1))
                              (f32.convert_i32_s (call $host_input_device))
                              (call $host_text_width (i32.const 0) (i32.const 0) (f32.const 1)))
        (call $host_draw_rect (f32.convert_i32_s (call $host_key_held (i32.const 13)))
                              (f32.convert_i32_s (call $host_key_held (i32.const 14)))
                              (f32.convert_i32_s (call $host_key_pressed (i32.const 13)))
                              (f32.convert_i32_s (call $host_mouse_held (i32.const 1)))
                              (f32.convert_i32_s (call $host_mouse_pressed (i32.const 1)))
                              (f32.convert_i32_s (call $host_locale (i32.const 0) (i32.const 16)))
                              (call $host_line_height (f32.const 1))
                              (f32.convert_i32_s (call $host_key_held (i32.const 0)))))"));
    // From the first rect: the Frame double supplies an 800 by 600 screen, dt 0.25 and time 3.5.
    // Every other value the plugin reads is set below.
    Frame frame;
    using engine_core::input::Key;
    using engine_core::input::MouseButton;
    frame.input.set_key(Key::Shift, true);
    frame.input.set_key(Key::D, true);
    // Held on the first frame, Shift and the right button also count as pressed, so key_pressed 13
    // and mouse_pressed 1 both give 1.
    frame.input.set_mouse(MouseButton::Right, true);
    frame.input.mouse_pos = {11, 12};
    frame.input.mouse_delta = {-1, -2};
    frame.input.triggers = {0.25f, 0.75f};
    frame.input.input_device = 2;
    host.volumes = {0.5f, 0.125f};
    // host_locale copies this into memory at 0, within 16 bytes, and returns 5, its length, which
    // shows up as the second colour component of the third rect.
    frame.locale = "pt-BR";
    frame.run(host);

    const auto& r = frame.render_list.ui_rects;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].rect, glm::vec4(800, 600, 0.25f, 3.5f));
    EXPECT_EQ(r[0].color, glm::vec4(1, 0, 11, 12));  // D held: axis (1, 0)
    EXPECT_EQ(r[1].rect, glm::vec4(-1, -2, 0.25f, 0.75f));
    // Volumes 0.5 and 0.125, input device 2, and a width of 0 for the empty text.
    EXPECT_EQ(r[1].color, glm::vec4(0.5f, 0.125f, 2, 0));
    // Host key 13 is Shift, 14 Escape.
    EXPECT_EQ(r[2].rect, glm::vec4(1, 0, 1, 1));
    EXPECT_EQ(r[2].color, glm::vec4(1, 5, 12, 0));  // the font double's line height
    EXPECT_EQ(host.plugins[0].store.state().locale, "pt-BR");
    // The font reference is dropped after the call; the table's stays.
    EXPECT_EQ(host.plugins[0].store.state().text_metrics, nullptr);
    EXPECT_EQ(host.plugins[0].store.state().locales, &frame.locales);
}

TEST(Bridge, UploadsAreUsableInTheSameCall) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(std::string(R"(
        (local $m i32) (local $t i32)
        (local.set $m )") + kUploadMesh + R"()
        (local.set $t )" + kUploadTexture + R"()
        )" + draw_mesh("(local.get $m)", "(local.get $t)") + sprite3d("(local.get $t)") + R"(
        (drop (call $host_upload_texture (i32.const 1024) (i32.const 1) (i32.const 1) (i32.const 1))))"));
    Frame frame;
    frame.run(host);
    const auto& calls = frame.assets.calls;
    // The six built-in creates come first, so the plugin's mesh and two textures are calls 6 to 8.
    // The store numbers meshes from 16 and textures from 20, and draws made in the uploading call
    // already use those ids.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[6].op, "create_mesh");
    EXPECT_EQ(calls[6].vertices, 3u);
    EXPECT_EQ(calls[7].op, "create_texture_rgba");
    EXPECT_EQ(calls[8].op, "create_texture_pixel");
    EXPECT_EQ(calls[8].bytes.size(), 4u);
    ASSERT_EQ(frame.render_list.meshes.size(), 1u);
    EXPECT_EQ(frame.render_list.meshes[0].mesh, 16u);
    EXPECT_EQ(frame.render_list.meshes[0].texture, 20u);
    ASSERT_EQ(frame.render_list.sprites3d.size(), 1u);
    EXPECT_EQ(frame.render_list.sprites3d[0].texture, 20u);
    EXPECT_EQ(host.plugins[0].meshes, (std::vector<engine_core::assets::MeshId>{16}));
    // Freeing handles 1000 and 100000 in a later test frees ids 16 and 20. So mesh handle 1000 + i
    // and texture handle 100000 + i name entry i of these vectors.
    EXPECT_EQ(host.plugins[0].textures, (std::vector<engine_core::assets::TextureId>{20, 21}));

    // The next update's uploads continue the numbering: 1001, 100002.
    frame.run(host);
    EXPECT_EQ(host.plugins[0].meshes.size(), 2u);
    // The second update draws with its own fresh uploads: mesh 17 and texture 22, the third
    // texture.
    EXPECT_EQ(frame.render_list.meshes.at(0).mesh, 17u);
    EXPECT_EQ(frame.render_list.meshes.at(0).texture, 22u);
}

TEST(Bridge, HandlesResolveOrAreDropped) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(draw_mesh("(i32.const 3)") + draw_mesh("(i32.const -4)") + draw_mesh("(i32.const 6)") +
                                draw_mesh("(i32.const 999)") + draw_mesh("(i32.const 1000)") +
                                draw_mesh("(i32.const 5)", "(i32.const 99999)") + sprite3d("(i32.const 0)") +
                                sprite3d("(i32.const 100000)") + sprite3d("(i32.const 5)")));
    Frame frame;
    frame.run(host);
    // Three of the six mesh draws survive, in call order. Handle 3 names the cone, built-in 10 +
    // 3. Handle 5 becomes mesh 15 and is kept even though its texture 99999 resolves to nothing.
    const auto& meshes = frame.render_list.meshes;
    ASSERT_EQ(meshes.size(), 3u);
    EXPECT_EQ(meshes[0].mesh, kCone);
    EXPECT_EQ(meshes[1].mesh, kCube);
    EXPECT_EQ(meshes[2].mesh, 15u);
    EXPECT_FALSE(meshes[2].texture);
    // None of the three texture operands of the 3D sprites resolves, and each of these sprites is
    // left out.
    EXPECT_TRUE(frame.render_list.sprites3d.empty());
}

TEST(Bridge, MeshDrawsCarryTheirFlags) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(std::string(R"(
        (f32.store (i32.const 48) (f32.const 9))
        (call $host_draw_mesh (i32.const 0) (i32.const 0) (f32.const 0.1) (f32.const 0.2) (f32.const 0.3) (f32.const 0.4) (i32.const 1))
        (call $host_draw_face (i32.const 1) (i32.const 0) )") + kWhite + R"()
        (call $host_draw_decal (i32.const 2) (i32.const 0) )" + kWhite + R"( (i32.const 0)))"));
    Frame frame;
    frame.run(host);
    const auto& m = frame.render_list.meshes;
    ASSERT_EQ(m.size(), 3u);
    // Operand 1 of host_draw_mesh sets emissive, and draw_face and draw_decal each set their own
    // flag; none of the three sets cutout or normal_up.
    EXPECT_TRUE(m[0].emissive);
    EXPECT_EQ(m[0].color, glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
    EXPECT_EQ(m[0].model[3][0], 9.0f);  // element 12: translation x, column-major
    EXPECT_TRUE(m[1].face);
    EXPECT_FALSE(m[1].emissive);
    EXPECT_TRUE(m[2].decal);
    for (const auto& d : m) {
        EXPECT_FALSE(d.cutout);
        EXPECT_FALSE(d.normal_up);
    }
}

TEST(Bridge, FreesApplyBeforeDrawsAndOnlyOnce) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(std::string(R"(
        (if (i32.eqz (global.get $frame)) (then (drop )") + kUploadMesh + ") (drop " + kUploadTexture + R"()))
        (if (i32.eq (global.get $frame) (i32.const 1))
          (then (call $host_free_mesh (i32.const 1000)) (call $host_free_texture (i32.const 100000))))
        (if (i32.eq (global.get $frame) (i32.const 2))
          (then (call $host_free_mesh (i32.const 1000)) (call $host_free_mesh (i32.const 1007))
                (call $host_free_texture (i32.const 100000))))
        )" + draw_mesh("(i32.const 1000)") + draw_mesh("(i32.const 0)", "(i32.const 100000)") +
                                sprite3d("(i32.const 100000)")));
    Frame frame;
    frame.run(host);
    // Frame 0 uploads mesh 1000 and texture 100000 and draws with both: two meshes and one sprite.
    EXPECT_EQ(frame.render_list.meshes.size(), 2u);
    EXPECT_EQ(frame.render_list.sprites3d.size(), 1u);

    // Frees come before the draws of the same call, even draws made earlier.
    frame.assets.calls.clear();
    frame.run(host);
    // Exactly two operations reach the store, for ids 16 and 20, the ids the freed handles
    // resolved to.
    EXPECT_EQ(frame.assets.ops(), (std::vector<std::string>{"free_mesh", "free_texture"}));
    EXPECT_EQ(frame.assets.calls[0].id, 16u);
    EXPECT_EQ(frame.assets.calls[1].id, 20u);
    ASSERT_EQ(frame.render_list.meshes.size(), 1u);  // the freed mesh is dropped
    EXPECT_FALSE(frame.render_list.meshes[0].texture);  // the freed texture: drawn untextured
    EXPECT_TRUE(frame.render_list.sprites3d.empty());
    // The freed mesh's slot stays in the vector, marked FREED_ENTRY.
    EXPECT_EQ(host.plugins[0].meshes, (std::vector<std::uint32_t>{engine_plugins::FREED_ENTRY}));

    // Freeing again, or a handle never handed out, does nothing.
    frame.assets.calls.clear();
    frame.run(host);
    // Frame 2 frees mesh 1000 and texture 100000 again, and also frees 1007, which was never
    // uploaded; the store receives nothing.
    EXPECT_TRUE(frame.assets.calls.empty());
}

TEST(Bridge, UploadFreeAndDrawInOneCall) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(std::string("(drop ") + kUploadMesh + ")(call $host_free_mesh (i32.const 1000))" +
                                draw_mesh("(i32.const 1000)")));
    Frame frame;
    frame.run(host);
    // Six built-in creates, then the upload and its free, make eight operations; the draw of the
    // freed handle is dropped.
    EXPECT_EQ(frame.assets.ops().back(), "free_mesh");
    EXPECT_EQ(frame.assets.ops().size(), 8u);
    EXPECT_TRUE(frame.render_list.meshes.empty());
}

TEST(Bridge, RetainedDrawsRepeatUntilReleased) {
    PluginHost host(qv_test::TEST_FUEL);
    const std::string fields = std::string(R"(
        (global $slot (mut i32) (i32.const 0))
        (func (export "init")
          (global.set $slot (call $host_retain_mesh (i32.const 3) (i32.const 0) )") + kWhite +
                               R"( (i32.const 0) (i32.const 0)))
          (drop (call $host_retain_sprite3d (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1)
                      (i32.const 100000) )" + kWhite + R"( (f32.const 0.5) (i32.const 0))))
    )";
    load_text(host, "p", update(std::string(R"(
        (if (i32.eqz (global.get $frame)) (then (drop )") + kUploadTexture + R"()))
        (if (i32.eq (global.get $frame) (i32.const 2)) (then (call $host_release (global.get $slot))))
        (if (i32.eq (global.get $frame) (i32.const 3)) (then (call $host_free_texture (i32.const 100000)))))",
                                fields));
    Frame frame;
    // init runs before the first update uploads texture 100000, yet the retained sprite already
    // shows on frame 0. Both retained draws repeat although update never asks for them.
    for (int k = 0; k < 2; ++k) {
        frame.run(host);
        ASSERT_EQ(frame.render_list.meshes.size(), 1u) << k;
        EXPECT_EQ(frame.render_list.meshes[0].mesh, kCone);
        ASSERT_EQ(frame.render_list.sprites3d.size(), 1u) << k;
        EXPECT_EQ(frame.render_list.sprites3d[0].yaw, 0.5f);
    }
    // Frame 2 releases the mesh's slot, the value host_retain_mesh returned in init; only the
    // sprite is left.
    frame.run(host);
    EXPECT_TRUE(frame.render_list.meshes.empty());
    EXPECT_EQ(frame.render_list.sprites3d.size(), 1u);
    frame.run(host);
    EXPECT_TRUE(frame.render_list.sprites3d.empty());  // its texture was freed
}

TEST(Bridge, SettingsReachTheRenderListAndPersist) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(R"(
        (if (i32.eqz (global.get $frame)) (then
          (call $host_set_clear (f32.const 0.1) (f32.const 0.2) (f32.const 0.3))
          (call $host_set_camera2d (f32.const 1) (f32.const 2) (f32.const 20))
          (call $host_set_camera3d (f32.const 9) (f32.const 9) (f32.const 9) (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 45))
          (call $host_set_camera3d (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) (f32.const 5) (f32.const 6) (f32.const 90))
          (call $host_set_light (f32.const 0) (f32.const -2) (f32.const 0) (f32.const 0.5) (f32.const 0.6) (f32.const 0.7) (f32.const 0.2))
          (call $host_set_fog (f32.const 0.3) (f32.const 0.4) (f32.const 0.5) (f32.const 0.05))
          (call $host_particle (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 0.5) (f32.const 2) )" +
                                std::string(kWhite) + R"( (i32.const 1))
          (call $host_fire (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) (f32.const 5))
          (call $host_draw_sprite (f32.const 1) (f32.const 2) (f32.const 3) (f32.const 4) (f32.const 5) )" +
                                kWhite + R"()
          (call $host_draw_text (i32.const 0) (i32.const 4) (f32.const 7) (f32.const 8) (f32.const 2) )" + kWhite +
                                R"()))
        (call $host_set_binocular (f32.const 0.06) (f32.const 3) (f32.const 1)))",
                                R"((data (i32.const 0) "hola"))"));
    Frame frame;
    // The update has no up operand for host_set_camera3d, and this value comes back as (0, 1, 0).
    frame.render_list.camera.up = {1, 0, 0};
    frame.run(host);
    const auto& rl = frame.render_list;
    EXPECT_EQ(rl.clear_color, glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
    EXPECT_EQ(rl.camera2d, glm::vec3(1, 2, 20));
    // Of the two set_camera3d calls in one update, the later one wins.
    EXPECT_EQ(rl.camera.eye, glm::vec3(1, 2, 3));
    EXPECT_EQ(rl.camera.target, glm::vec3(4, 5, 6));
    EXPECT_EQ(rl.camera.up, glm::vec3(0, 1, 0));
    // The field of view goes in as 90 degrees and is stored in radians, multiplied by this
    // constant.
    EXPECT_EQ(rl.camera.fovy, 90.0f * 0.017453292f);
    EXPECT_EQ(rl.camera.near, 0.03f);
    EXPECT_EQ(rl.camera.far, 1000.0f);
    EXPECT_EQ(rl.light.dir, glm::vec3(0, -2, 0));  // not normalised
    EXPECT_EQ(rl.light.color, glm::vec4(0.5f, 0.6f, 0.7f, 1.0f));
    EXPECT_EQ(rl.light.ambient, 0.2f);
    EXPECT_EQ(rl.fog.color, glm::vec4(0.3f, 0.4f, 0.5f, 1.0f));
    EXPECT_EQ(rl.fog.density, 0.05f);
    // set_binocular runs on every update, unlike the calls made only on frame 0.
    EXPECT_EQ(rl.binocular, glm::vec3(0.06f, 3, 1));
    ASSERT_EQ(rl.particles.size(), 1u);
    EXPECT_TRUE(rl.particles[0].additive);
    // The direction is not an operand of host_particle. The fifth float becomes the stretch, and
    // the last operand 1 makes the particle additive.
    EXPECT_EQ(rl.particles[0].dir, glm::vec3(0, 1, 0));
    EXPECT_EQ(rl.particles[0].stretch, 2.0f);
    ASSERT_EQ(rl.fires.size(), 1u);
    EXPECT_EQ(rl.fires[0].pos, glm::vec3(1, 2, 3));
    EXPECT_EQ(glm::vec2(rl.fires[0].scale, rl.fires[0].intensity), glm::vec2(4, 5));
    ASSERT_EQ(rl.sprites.size(), 1u);
    EXPECT_FALSE(rl.sprites[0].texture);
    EXPECT_EQ(rl.sprites[0].pos, glm::vec2(1, 2));
    EXPECT_EQ(rl.sprites[0].size, glm::vec2(3, 4));
    EXPECT_EQ(rl.sprites[0].rot, 5.0f);
    EXPECT_EQ(rl.sprites[0].uv_min, glm::vec2(0, 0));
    EXPECT_EQ(rl.sprites[0].uv_max, glm::vec2(1, 1));
    ASSERT_EQ(rl.texts.size(), 1u);
    // The text is read from the data segment at address 0, four bytes long.
    EXPECT_EQ(rl.texts[0].text, "hola");
    EXPECT_EQ(glm::vec3(rl.texts[0].x, rl.texts[0].y, rl.texts[0].size), glm::vec3(7, 8, 2));

    // Settings stay when nobody asks again; the per-frame lists do not.
    frame.run(host);
    EXPECT_EQ(frame.render_list.clear_color, glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
    EXPECT_EQ(frame.render_list.camera.eye, glm::vec3(1, 2, 3));
    EXPECT_TRUE(frame.render_list.sprites.empty());
    EXPECT_TRUE(frame.render_list.texts.empty());
}

// Point-light calls whose x position is the call's index, so the lights can be told apart in the
// list.
std::string point_lights(int n) {
    std::string body;
    for (int k = 0; k < n; ++k) {
        body += "(call $host_point_light (f32.const " + std::to_string(k) +
                ") (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 2) (f32.const 3))\n";
    }
    return body;
}

TEST(Bridge, PluginsShareEightPointLightsAndTheLastDecidesBinocular) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "a",
              update(point_lights(5) + "(call $host_set_binocular (f32.const 1) (f32.const 2) (f32.const 3))"));
    load_text(host, "b", update(point_lights(5)));
    Frame frame;
    frame.run(host);
    const auto& lights = frame.render_list.point_lights;
    // Eight is the cap: a's five lights come first, then only b's first three, as the x positions
    // 0..4 then 0..2 show.
    ASSERT_EQ(lights.size(), 8u);
    const float xs[] = {0, 1, 2, 3, 4, 0, 1, 2};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(lights[k].pos.x, xs[k]);
    EXPECT_EQ(lights[0].color, glm::vec4(1, 1, 1, 1));
    // Operands after the colour become intensity 2 and radius 3.
    EXPECT_EQ(lights[0].intensity, 2.0f);
    EXPECT_EQ(lights[0].radius, 3.0f);
    // b asked for nothing: the mode is off for this frame.
    EXPECT_EQ(frame.render_list.binocular, glm::vec3(0, 0, 0));

    // With every plugin disabled the last value stays.
    frame.render_list.binocular = {4, 5, 6};
    for (auto& p : host.plugins) p.disabled = true;
    frame.run(host);
    EXPECT_EQ(frame.render_list.binocular, glm::vec3(4, 5, 6));
}

TEST(Bridge, LanguageAndVolumeRequestsOfTwoPlugins) {
    PluginHost host(qv_test::TEST_FUEL);
    const char* fields = R"((data (i32.const 0) "de" "fr" "a.wav"))";
    load_text(host, "a", update(R"(
        (call $host_play_sound (i32.const 4) (i32.const 5))
        (call $host_set_volume (f32.const 0.1) (f32.const 0.2))
        (call $host_set_locale (i32.const 0) (i32.const 2)))",
                                fields));
    load_text(host, "b", update(R"(
        (call $host_set_volume (f32.const 0.7) (f32.const 0.8))
        (call $host_set_locale (i32.const 2) (i32.const 2))
        (call $host_play_music (i32.const 4) (i32.const 5)))",
                                fields));
    Frame frame;
    host.audio_queue.push_back(AudioCmd{AudioCmd::StopSound{1}});  // not yet taken by the client
    frame.run(host);
    // Both plugins ask for a locale; the later one, b's "fr", is what stays pending.
    EXPECT_EQ(frame.pending_locale, std::string("fr"));
    const auto& q = host.audio_queue;
    // The entry already waiting stays first. Then come the plugins' requests in plugin order and
    // call order: a's sound and volume, then b's volume and music.
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].tag(), 4u);
    EXPECT_EQ(q[1].tag(), 0u);
    EXPECT_EQ(std::get<AudioCmd::SetVolume>(q[2].cmd).sfx, 0.1f);
    EXPECT_EQ(std::get<AudioCmd::SetVolume>(q[3].cmd).sfx, 0.7f);
    EXPECT_EQ(q[4].tag(), 5u);
    // The host keeps the last volumes set during the frame.
    EXPECT_EQ(host.volumes, (std::array<float, 2>{0.7f, 0.8f}));
    // Both plugins started from the host's levels of the frame's start.
    EXPECT_EQ(host.plugins[1].store.state().volumes, (std::array<float, 2>{0.7f, 0.8f}));
}

TEST(Bridge, CursorAndQuitAreWrittenOnlyWhenAsked) {
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "p", update(R"(
        (if (i32.eq (global.get $frame) (i32.const 2))
          (then (call $host_set_cursor_grab (i32.const 3)) (call $host_quit))))"));
    Frame frame;
    frame.want_grab = true;
    frame.quit = true;
    frame.pending_locale = "xx";
    // Frame 0 asks for nothing, so values already in the frame are left as they were rather than
    // reset.
    frame.run(host);
    EXPECT_TRUE(frame.want_grab);
    EXPECT_TRUE(frame.quit);
    EXPECT_EQ(frame.pending_locale, std::string("xx"));
    frame.quit = false;
    frame.run(host);
    EXPECT_TRUE(frame.want_grab);
    // Frame 1 asks for nothing either: the quit cleared here stays false and the grab is
    // untouched.
    EXPECT_FALSE(frame.quit);
    EXPECT_EQ(frame.pending_locale, std::string("xx"));
    frame.want_grab = false;
    // Frame 2 asks for a grab and to quit, setting both again.
    frame.run(host);
    EXPECT_TRUE(frame.want_grab);
    EXPECT_TRUE(frame.quit);
}

// What "init" queues for the frame is dropped; its retained draws, uploads
// and frees are kept and carried out after the first update.
TEST(Bridge, InitRequestsAreDiscardedButUploadsAndRetainedDrawsKept) {
    PluginHost host(qv_test::TEST_FUEL);
    const std::string fields = std::string(R"(
        (data (i32.const 0) "de")
        (func (export "init")
          (call $host_draw_sprite (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 1) (f32.const 0) )") +
                               kWhite + R"()
          (call $host_set_clear (f32.const 1) (f32.const 0) (f32.const 0))
          (call $host_quit)
          (call $host_set_locale (i32.const 0) (i32.const 2))
          (call $host_play_sound (i32.const 0) (i32.const 2))
          (call $host_set_binocular (f32.const 1) (f32.const 1) (f32.const 1))
          (drop )" + kUploadMesh + R"()
          (drop )" + kUploadMesh + R"()
          (call $host_free_mesh (i32.const 1001))
          (drop (call $host_retain_mesh (i32.const 1000) (i32.const 0) )" + kWhite +
                               R"( (i32.const 0) (i32.const 0)))))";
    // The first update's own upload follows the two of "init": handle 1002.
    load_text(host, "p", update(std::string(R"(
        (if (i32.eqz (global.get $frame)) (then
          (if (i32.ne )") + kUploadMesh + R"( (i32.const 1002)) (then unreachable))))
        )" + draw_mesh("(i32.const 1002)"),
                                fields));
    Frame frame;
    const glm::vec4 clear = frame.render_list.clear_color;
    frame.run(host);
    ASSERT_FALSE(host.plugins[0].disabled);
    // Six built-in creates come first, then the two uploads of init and the update's own upload.
    // The free that init queued for its second upload runs only after all of these.
    EXPECT_EQ(frame.assets.ops(), (std::vector<std::string>{"create_mesh", "create_mesh", "create_mesh", "create_mesh",
                                                            "create_mesh", "create_mesh", "create_mesh", "create_mesh",
                                                            "create_mesh", "free_mesh"}));
    EXPECT_EQ(frame.assets.calls.back().id, 17u);  // the second upload of "init"
    ASSERT_EQ(frame.render_list.meshes.size(), 2u);
    EXPECT_EQ(frame.render_list.meshes[0].mesh, 18u);  // the update's draw of 1002
    EXPECT_EQ(frame.render_list.meshes[1].mesh, 16u);  // the retained draw of 1000
    EXPECT_TRUE(frame.render_list.sprites.empty());
    // The clear colour, quit, locale, sound and binocular requests made in init are all gone, and
    // so is its sprite.
    EXPECT_EQ(frame.render_list.clear_color, clear);
    EXPECT_FALSE(frame.quit);
    EXPECT_FALSE(frame.pending_locale);
    EXPECT_TRUE(host.audio_queue.empty());
    EXPECT_EQ(frame.render_list.binocular, glm::vec3(0));
}

TEST(Bridge, AFailingPluginIsDisabledWhileTheOthersRun) {
    PluginHost host(qv_test::TEST_FUEL);
    // Draws and retains, then traps in its second update after queuing more.
    load_text(host, "bad", update(std::string(R"(
        (if (i32.eqz (global.get $frame)) (then (drop (call $host_retain_mesh (i32.const 0) (i32.const 0) )") +
                                      kWhite + R"( (i32.const 0) (i32.const 0)))))
        (call $host_draw_rect (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) )" + kWhite + R"()
        (call $host_quit)
        (if (i32.eq (global.get $frame) (i32.const 1)) (then unreachable)))"));
    // spin loops forever on its second update, so only the fuel budget stops it.
    load_text(host, "spin", update("(if (i32.eq (global.get $frame) (i32.const 1)) (then (loop $l br $l)))"));
    load_text(host, "good", update(draw_mesh("(i32.const 4)")));
    engine_core::log::Capture cap;
    Frame frame;
    frame.run(host);
    // Frame 0: good's built-in mesh 4 and bad's retained mesh, plus bad's rect.
    EXPECT_EQ(frame.render_list.meshes.size(), 2u);
    EXPECT_EQ(frame.render_list.ui_rects.size(), 1u);
    // bad asked to quit. Clearing it shows on the next frame whether a quit from a failed update
    // survives.
    frame.quit = false;

    frame.run(host);
    EXPECT_TRUE(host.plugins[0].disabled);
    EXPECT_TRUE(host.plugins[1].disabled);
    EXPECT_FALSE(host.plugins[2].disabled);
    ASSERT_EQ(frame.render_list.meshes.size(), 1u);  // only the good one's; the retained draw is gone
    EXPECT_EQ(frame.render_list.meshes[0].mesh, 14u);
    EXPECT_TRUE(frame.render_list.ui_rects.empty());
    // The quit queued by bad before it trapped is discarded with the rest of that update.
    EXPECT_FALSE(frame.quit);
    std::vector<std::string> errors;
    for (const auto& l : cap.lines()) {
        if (l.rfind("ERROR engine_plugins:", 0) == 0) errors.push_back(l);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "ERROR engine_plugins: plugin 'bad' crasheó/excedió fuel; desactivado: trap in \"update\": "
                          "unreachable executed",
                          "ERROR engine_plugins: plugin 'spin' crasheó/excedió fuel; desactivado: out of fuel in "
                          "\"update\": the budget of instructions ran out"}));

    // Disabled plugins are never called or snapshotted again.
    frame.input.set_key(engine_core::input::Key::W, true);
    frame.run(host);
    EXPECT_EQ(frame.render_list.meshes.size(), 1u);
    // W reaches good's snapshot as key 0, but bad's state is no longer refreshed and still shows
    // it released.
    EXPECT_FALSE(host.plugins[0].store.state().keys_held[0]);
    EXPECT_TRUE(host.plugins[2].store.state().keys_held[0]);
    // Disabled plugins stay listed, in load order.
    EXPECT_EQ(host.plugin_ids(), (std::vector<std::string>{"bad", "spin", "good"}));
}

// A hostile plugin's text cannot end its log line and forge an engine line
// in the name of the plugin beside it.
TEST(Bridge, APluginsLoggedTextStaysOnItsOwnLine) {
    const std::string forged = "tick\n[20:00:00.000 error engine_plugins] plugin 'heartbeat' "
                               "crasheó/excedió fuel; desactivado: …\r\x1b[2K";
    std::string data;  // every byte as a WAT escape
    // Escaping every byte carries the newline, carriage return and escape bytes through the WAT
    // string unchanged.
    for (unsigned char c : forged) data += fmt::format("\\{:02x}", c);
    PluginHost host(qv_test::TEST_FUEL);
    load_text(host, "mimic", update(fmt::format("(call $host_log (i32.const 16) (i32.const {}))", forged.size()),
                                    "(data (i32.const 16) \"" + data + "\")"));
    load_text(host, "heartbeat",
              update("(call $host_log (i32.const 0) (i32.const 6))", R"((data (i32.const 0) "latido"))"));
    engine_core::log::Capture cap;
    Frame frame;
    frame.run(host);
    // host_log prefixes the text with [plugin] and writes its control bytes as escapes. The whole
    // text therefore stays on one INFO line, and the heartbeat line follows it intact.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "INFO engine_plugins: [plugin] tick\\n[20:00:00.000 error engine_plugins] plugin "
                               "'heartbeat' crasheó/excedió fuel; desactivado: …\\r\\x1b[2K",
                               "INFO engine_plugins: [plugin] latido"}));
    // Neither plugin is disabled by the logged text.
    EXPECT_FALSE(host.plugins[0].disabled);
    EXPECT_FALSE(host.plugins[1].disabled);
}

}  // namespace
