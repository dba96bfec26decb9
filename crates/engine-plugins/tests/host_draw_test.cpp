// Drawing, camera, light, fog and log requests: what each records.

#include <climits>
#include <variant>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "test_support.hpp"

namespace {

using qv_test::f32;
using qv_test::HostCall;
using qv_test::i32;

// Distinct arguments 1, 2, 3, ... catch any argument that lands in the wrong field.
std::vector<qv_test::Val> counting(std::size_t n) {
    // Every value is an f32, so this fits only host functions whose parameters are all f32.
    std::vector<qv_test::Val> v;
    for (std::size_t k = 1; k <= n; ++k) v.push_back(f32(static_cast<float>(k)));
    return v;
}

// The values are copied into a fixed-size array so that std::apply can expand them into one braced
// argument list. N must match the host function's parameter count.
template <std::size_t N>
qv_test::Val call_counting(HostCall& call) {
    auto a = counting(N);
    std::array<qv_test::Val, N> arr;
    std::copy(a.begin(), a.end(), arr.begin());
    return std::apply([&](auto... v) { return call({v...}); }, arr);
}

TEST(HostDraw, SettingsKeepTheLastRequestOfTheCall) {
    HostCall clear("host_set_clear"), cam2d("host_set_camera2d"), bino("host_set_binocular"),
        cam3d("host_set_camera3d"), light("host_set_light"), fog("host_set_fog");
    // This earlier request is overwritten by the counting call after it, which shows that the last
    // request wins.
    clear({f32(9), f32(9), f32(9)});
    call_counting<3>(clear);
    call_counting<3>(cam2d);
    call_counting<3>(bino);
    // All zeros here, then 1..7 below. The expectation of 1..7 shows the earlier values are not
    // kept or blended.
    cam3d({f32(0), f32(0), f32(0), f32(0), f32(0), f32(0), f32(0)});
    call_counting<7>(cam3d);
    call_counting<7>(light);
    call_counting<4>(fog);
    EXPECT_EQ(clear.state.clear, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(cam2d.state.camera2d, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(bino.state.binocular, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(cam3d.state.camera3d, (std::array<float, 7>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(light.state.light, (std::array<float, 7>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(fog.state.fog, (std::array<float, 4>{1, 2, 3, 4}));
}

TEST(HostDraw, TwoDimensionalRequestsKeepArgumentOrder) {
    HostCall sprite("host_draw_sprite"), rect("host_draw_rect"), text("host_draw_text");
    // With arguments 1..9, color must come out as 6..9 and rot as 5.
    call_counting<9>(sprite);  // x y w h rot r g b a
    call_counting<8>(rect);    // x y w h r g b a
    text.poke(0, "hi\xFF");
    // The text is read from pointer 0 with length 3. The trailing 0xFF byte is invalid UTF-8 and
    // becomes one U+FFFD, shown below.
    text({i32(0), i32(3), f32(1), f32(2), f32(3), f32(4), f32(5), f32(6), f32(7)});  // x y size r g b a

    const auto& s = std::get<engine_plugins::DrawCmd::Sprite>(sprite.state.draw.at(0).cmd);
    EXPECT_EQ(s.color, glm::vec4(6, 7, 8, 9));
    EXPECT_EQ(s.x, 1.0f);
    EXPECT_EQ(s.y, 2.0f);
    EXPECT_EQ(s.w, 3.0f);
    EXPECT_EQ(s.h, 4.0f);
    EXPECT_EQ(s.rot, 5.0f);
    const auto& r = std::get<engine_plugins::DrawCmd::Rect>(rect.state.draw.at(0).cmd);
    EXPECT_EQ(r.color, glm::vec4(5, 6, 7, 8));
    EXPECT_EQ(glm::vec4(r.x, r.y, r.w, r.h), glm::vec4(1, 2, 3, 4));
    const auto& t = std::get<engine_plugins::DrawCmd::Text>(text.state.draw.at(0).cmd);
    EXPECT_EQ(t.text, "hi\xEF\xBF\xBD");
    EXPECT_EQ(glm::vec3(t.x, t.y, t.size), glm::vec3(1, 2, 3));
    EXPECT_EQ(t.color, glm::vec4(4, 5, 6, 7));
}

TEST(HostDraw, AtMostEightPointLightsPerCall) {
    HostCall light("host_point_light");
    // The ninth light (k = 8) is dropped.
    for (int k = 0; k < 9; ++k) light({f32(k), f32(1), f32(2), f32(3), f32(4), f32(5), f32(6), f32(7)});
    ASSERT_EQ(light.state.point_lights.size(), 8u);
    // Entry 7 comes from k = 7, which shows the first eight requests are kept rather than the last
    // eight.
    EXPECT_EQ(light.state.point_lights[7], (std::array<float, 8>{7, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(HostDraw, MeshRequestsSetTheirFlagsAndClampHandles) {
    using Kind = engine_plugins::MeshCmd::Kind;
    HostCall mesh("host_draw_mesh"), face("host_draw_face"), decal("host_draw_decal"), tex("host_draw_mesh_tex");
    float m[16] = {};
    // An identity matrix whose element 12 is 7, so a copied matrix is told from the all-zero
    // fallback and element order is checked.
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    m[12] = 7.0f;
    // Each HostCall has its own memory, so the matrix is poked into every one.
    for (auto* h : {&mesh, &face, &decal, &tex}) h->poke(64, std::string(reinterpret_cast<char*>(m), sizeof m));

    // A negative mesh handle becomes 0. The last argument is the emissive flag, and -1 counts as
    // set.
    mesh({i32(-5), i32(64), f32(1), f32(2), f32(3), f32(4), i32(-1)});
    // A matrix pointer at INT_MAX cannot be read. A flag of 0 leaves emissive off.
    mesh({i32(3), i32(INT_MAX), f32(1), f32(1), f32(1), f32(1), i32(0)});
    // host_draw_face has no flag argument. Its handle 1002 is kept unchanged, and its texture is
    // always 0 in this case.
    face({i32(1002), i32(64), f32(1), f32(2), f32(3), f32(4)});
    // For host_draw_decal the last argument is the texture, not a flag. -1 becomes 0 and 100001 is
    // kept.
    decal({i32(2), i32(64), f32(1), f32(2), f32(3), f32(4), i32(-1)});
    decal({i32(2), i32(64), f32(1), f32(2), f32(3), f32(4), i32(100001)});
    // The order is flag (7, nonzero, so emissive), then texture 100000.
    tex({i32(4), i32(64), f32(1), f32(2), f32(3), f32(4), i32(7), i32(100000)});

    const auto& a = mesh.state.meshes.at(0);
    EXPECT_EQ(a.mesh, 0u);
    EXPECT_EQ(a.texture, 0u);
    EXPECT_TRUE(a.emissive);
    EXPECT_FALSE(a.decal);
    EXPECT_EQ(a.kind, Kind::Normal);
    EXPECT_EQ(a.color, glm::vec4(1, 2, 3, 4));
    EXPECT_EQ(a.model[12], 7.0f);
    EXPECT_EQ(a.model[0], 1.0f);
    const auto& b = mesh.state.meshes.at(1);
    EXPECT_EQ(b.mesh, 3u);
    EXPECT_FALSE(b.emissive);
    EXPECT_EQ(b.model, (std::array<float, 16>{}));  // matrix outside memory: all zeros

    const auto& f = face.state.meshes.at(0);
    EXPECT_EQ(f.kind, Kind::Face);
    EXPECT_EQ(f.mesh, 1002u);
    EXPECT_FALSE(f.emissive || f.decal);
    EXPECT_EQ(f.texture, 0u);

    EXPECT_TRUE(decal.state.meshes.at(0).decal);
    EXPECT_EQ(decal.state.meshes.at(0).texture, 0u);
    EXPECT_EQ(decal.state.meshes.at(1).texture, 100001u);
    EXPECT_FALSE(decal.state.meshes.at(1).emissive);
    EXPECT_EQ(decal.state.meshes.at(1).kind, Kind::Normal);

    const auto& t = tex.state.meshes.at(0);
    EXPECT_TRUE(t.emissive);
    EXPECT_EQ(t.texture, 100000u);
    EXPECT_FALSE(t.decal);
}

TEST(HostDraw, SpritesParticlesAndFires) {
    HostCall sprite("host_draw_sprite3d"), particle("host_particle"), dir("host_particle_dir"), fire("host_fire");
    // x y z w h tex r g b a yaw billboard
    sprite({f32(1), f32(2), f32(3), f32(4), f32(5), i32(-3), f32(6), f32(7), f32(8), f32(9), f32(10), i32(7)});
    sprite({f32(1), f32(2), f32(3), f32(4), f32(5), i32(100002), f32(6), f32(7), f32(8), f32(9), f32(10), i32(0)});
    const auto& s = sprite.state.sprites3d.at(0);
    EXPECT_EQ(s.pos, glm::vec3(1, 2, 3));
    EXPECT_EQ(glm::vec2(s.w, s.h), glm::vec2(4, 5));
    EXPECT_EQ(s.texture, 0u);
    EXPECT_EQ(s.color, glm::vec4(6, 7, 8, 9));
    EXPECT_EQ(s.yaw, 10.0f);
    EXPECT_TRUE(s.billboard);
    EXPECT_EQ(sprite.state.sprites3d.at(1).texture, 100002u);
    EXPECT_FALSE(sprite.state.sprites3d.at(1).billboard);

    // x y z size stretch r g b a flag
    particle({f32(1), f32(2), f32(3), f32(4), f32(9), f32(5), f32(6), f32(7), f32(8), i32(-1)});
    const auto& p = particle.state.particles.at(0);
    EXPECT_EQ(p.pos, glm::vec3(1, 2, 3));
    EXPECT_EQ(glm::vec2(p.size, p.stretch), glm::vec2(4, 9));
    EXPECT_EQ(p.dir, glm::vec3(0, 1, 0));
    EXPECT_EQ(p.color, glm::vec4(5, 6, 7, 8));
    EXPECT_TRUE(p.additive);

    // x y z size stretch dx dy dz r g b a flag
    dir({f32(1), f32(2), f32(3), f32(4), f32(5), f32(6), f32(7), f32(8), f32(9), f32(10), f32(11), f32(12), i32(0)});
    const auto& d = dir.state.particles.at(0);
    EXPECT_EQ(glm::vec2(d.size, d.stretch), glm::vec2(4, 5));
    EXPECT_EQ(d.dir, glm::vec3(6, 7, 8));
    EXPECT_EQ(d.color, glm::vec4(9, 10, 11, 12));
    EXPECT_FALSE(d.additive);

    call_counting<5>(fire);
    EXPECT_EQ(fire.state.fires.at(0), (std::array<float, 5>{1, 2, 3, 4, 5}));
}

// Text that cannot be read, such as at pointer -1, still logs a line with an empty message.
TEST(HostDraw, LogWritesOneInfoLineUnlessFiltered) {
    HostCall log("host_log");
    log.poke(0, "hola");
    {
        engine_core::log::Capture cap;
        log({i32(0), i32(4)});
        log({i32(-1), i32(4)});
        EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO engine_plugins: [plugin] hola",
                                                         "INFO engine_plugins: [plugin] "}));
    }
    // A "warn" filter drops the INFO line, so nothing is captured.
    engine_core::log::configure(engine_core::log::Filter::parse("warn"), engine_core::log::ColorStyle::Never);
    {
        engine_core::log::Capture cap;
        log({i32(0), i32(4)});
        EXPECT_TRUE(cap.lines().empty());
    }
    // The default filter is restored so that tests run after this one log as before.
    engine_core::log::configure(engine_core::log::Filter::parse(engine_core::log::DEFAULT_FILTER),
                                engine_core::log::ColorStyle::Never);
}

}  // namespace
