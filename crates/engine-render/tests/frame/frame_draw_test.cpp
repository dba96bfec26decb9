// Whole frames drawn by Renderer::draw on the headless device and read back:
// where sprites, UI rects, particles and meshes land, the statistics, and the
// fallbacks for missing textures and meshes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_core/assets.hpp"
#include "engine_render/matrices.hpp"
#include "render_support.hpp"

namespace {

using engine_core::draw::MeshDraw;
using engine_core::draw::Particle;
using engine_core::draw::RenderList;
using engine_core::draw::SpriteDraw;
using engine_core::draw::UiRect;
using rhi_test::Rgba;

constexpr glm::vec4 black{0.0f, 0.0f, 0.0f, 1.0f};

Rgba rgba8(const glm::vec4& c) {
    auto q = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {q(c.r), q(c.g), q(c.b), q(c.a)};
}

// The pixel (column, row from the top) that a world point of the 3-D camera
// lands on, by the scene camera's matrices.
glm::ivec2 scene_pixel(const engine_core::draw::Camera3D& cam, std::uint32_t w, std::uint32_t h, glm::vec3 p) {
    const glm::mat4 vp = engine_render::perspective_reversed(cam.fovy, float(w) / float(h), cam.near) *
                         engine_render::look_at(cam.eye, cam.target, cam.up);
    const glm::vec4 c = vp * glm::vec4(p, 1.0f);
    const float x = c.x / c.w, y = c.y / c.w;
    return {int(std::floor((x + 1.0f) * 0.5f * float(w))), int(std::floor((1.0f - y) * 0.5f * float(h)))};
}

class FrameDraw : public render_test::RendererTest {
protected:
    // The frame's draws outside its shadow passes (those follow the shadow
    // cache, which is not what these tests look at).
    struct Counts {
        std::uint32_t draw_calls = 0;
        std::uint64_t triangles = 0;
    };
    Counts scene_counts() const {
        Counts c{renderer->stats.draw_calls, renderer->stats.triangles};
        for (const auto& sp : renderer->plan.shadows)
            for (const auto* list : {&sp.casters, &sp.cutout_casters})
                for (const auto& b : *list) {
                    if (b.mesh >= assets->meshes.size() || !assets->meshes[b.mesh]) continue;
                    c.draw_calls -= 1;
                    c.triangles -= std::uint64_t(assets->meshes[b.mesh]->index_count / 3) * b.count;
                }
        return c;
    }
    // A list with a black background and nothing else.
    static RenderList blank() {
        RenderList list;
        list.clear_color = black;
        return list;
    }
    // Creates 1x1 textures until the store hands out `id`; returns its colour.
    void make_texture_up_to(engine_core::assets::TextureId id, const std::uint8_t rgba[4]) {
        engine_core::assets::TextureId got = 0;
        while (got < id) got = assets->create_texture_rgba(1, 1, std::span<const std::uint8_t>(rgba, 4));
        ASSERT_EQ(got, id);
    }
};

TEST_F(FrameDraw, EmptyListClearsToTheDefaultColourAndDrawsNothing) {
    make_renderer(32, 16);
    const auto texels = draw_frame(RenderList{});
    const Rgba clear = rgba8({0.02f, 0.03f, 0.05f, 1.0f});
    for (std::uint32_t y = 0; y < 16; y += 5)
        for (std::uint32_t x = 0; x < 32; x += 7) ASSERT_TRUE(rhi_test::near(pixel(texels, x, y), clear)) << x << "," << y;
    EXPECT_EQ(renderer->stats.draw_calls, 0u);
    EXPECT_EQ(renderer->stats.triangles, 0u);
    EXPECT_EQ(renderer->stats.instances, 0u);
    // The default sun shines downwards, yet with nothing to cast no shadow pass is planned.
    EXPECT_EQ(renderer->stats.shadow_passes, 0u);
    EXPECT_TRUE(renderer->plan.shadows.empty());
    EXPECT_TRUE(renderer->plan.opaque.empty() && renderer->plan.cutout.empty() && renderer->plan.decal.empty() &&
                renderer->plan.blend.empty() && renderer->plan.face.empty());
    EXPECT_EQ(renderer->particle_count, 0u);
    EXPECT_EQ(renderer->fire_count, 0u);
    EXPECT_TRUE(renderer->ui_list.empty());
    EXPECT_GE(renderer->stats.plan_ms, 0.0f);
    EXPECT_GE(renderer->stats.encode_ms, 0.0f);
}

TEST_F(FrameDraw, WorldSpriteLandsWhereTheYUpCameraPutsIt) {
    make_renderer(128, 64);
    RenderList list = blank();
    list.camera2d = {2.0f, 1.0f, 10.0f};  // aspect 2: x from -8 to 12, y from -4 to 6
    SpriteDraw s;
    s.pos = {4.0f, 3.0f};
    s.size = {2.0f, 2.0f};
    s.color = {0.0f, 1.0f, 0.0f, 1.0f};
    list.sprites.push_back(s);
    const auto texels = draw_frame(list);
    // World x -> column (x + 8) / 20 * 128, world y -> row (6 - y) / 10 * 64.
    auto col = [](float x) { return (x + 8.0f) / 20.0f * 128.0f; };
    auto row = [](float y) { return (6.0f - y) / 10.0f * 64.0f; };
    const float x0 = col(3.0f), x1 = col(5.0f), y0 = row(4.0f), y1 = row(2.0f);  // 70.4..83.2, 12.8..25.6
    const Rgba green{0, 255, 0, 255}, none = rgba8(black);
    EXPECT_EQ(pixel(texels, std::uint32_t(x0 + 1), std::uint32_t(y0 + 1)), green);
    EXPECT_EQ(pixel(texels, std::uint32_t(x1 - 1), std::uint32_t(y1 - 1)), green);
    EXPECT_EQ(pixel(texels, std::uint32_t(x0 - 1), std::uint32_t(y0 + 1)), none);
    EXPECT_EQ(pixel(texels, std::uint32_t(x1 + 1), std::uint32_t(y1 - 1)), none);
    EXPECT_EQ(pixel(texels, std::uint32_t(x0 + 1), std::uint32_t(y0 - 1)), none);
    EXPECT_EQ(pixel(texels, std::uint32_t(x0 + 1), std::uint32_t(y1 + 1)), none);
    // Mirrored in y it would sit below the middle row.
    EXPECT_EQ(pixel(texels, std::uint32_t(x0 + 3), std::uint32_t(64 - y0 - 3)), none);
    EXPECT_EQ(renderer->stats.draw_calls, 1u);
    EXPECT_EQ(renderer->stats.triangles, 2u);
}

TEST_F(FrameDraw, UiRectIsCentredOnItsBoxInPixelsFromTheTopLeft) {
    make_renderer(128, 96);
    RenderList list = blank();
    list.ui_rects.push_back(UiRect{{1.0f, 0.0f, 0.0f, 1.0f}, {10.0f, 20.0f, 100.0f, 40.0f}});
    const auto texels = draw_frame(list);
    ASSERT_EQ(renderer->ui_list.size(), 1u);
    EXPECT_EQ(renderer->ui_list[0].pos, glm::vec2(60.0f, 40.0f));
    EXPECT_EQ(renderer->ui_list[0].size, glm::vec2(100.0f, 40.0f));
    EXPECT_FALSE(renderer->ui_list[0].texture.has_value());
    const Rgba red{255, 0, 0, 255}, none = rgba8(black);
    for (auto [x, y] : {std::pair{10u, 20u}, {109u, 20u}, {10u, 59u}, {109u, 59u}, {60u, 40u}})
        EXPECT_EQ(pixel(texels, x, y), red) << x << "," << y;
    for (auto [x, y] : {std::pair{9u, 30u}, {110u, 30u}, {60u, 19u}, {60u, 60u}, {60u, 76u}})
        EXPECT_EQ(pixel(texels, x, y), none) << x << "," << y;
}

// Texts go on the UI list after every rect, so a text shows on top of a rect
// that covers it; its glyphs share the font's atlas and form one run.
TEST_F(FrameDraw, TextsLieOverEveryRect) {
    make_renderer(64, 32);
    RenderList list = blank();
    list.texts.push_back({"HHHH", 4.0f, 4.0f, {1.0f, 1.0f, 1.0f, 1.0f}, 2.0f});  // 16 x 16 pixel cells
    list.ui_rects.push_back(UiRect{{1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 64.0f, 32.0f}});
    const auto texels = draw_frame(list);
    ASSERT_EQ(renderer->ui_list.size(), 5u);
    EXPECT_FALSE(renderer->ui_list[0].texture.has_value());
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(renderer->ui_list[i].texture, renderer->font.bitmap_texture);
    EXPECT_EQ(renderer->stats.draw_calls, 2u);  // the rect, then all four glyphs
    EXPECT_EQ(renderer->stats.triangles, 10u);
    int white = 0, red = 0;
    for (std::uint32_t y = 4; y < 20; ++y)
        for (std::uint32_t x = 4; x < 68 - 4; ++x) {
            const Rgba p = pixel(texels, x, y);
            white += p == Rgba{255, 255, 255, 255};
            red += p == Rgba{255, 0, 0, 255};
        }
    EXPECT_GT(white, 40) << "glyph pixels over the rect";
    EXPECT_GT(red, 40) << "the rect between the strokes";
    EXPECT_EQ(pixel(texels, 60, 28), (Rgba{255, 0, 0, 255}));
}

TEST_F(FrameDraw, SpriteRunsMergeConsecutiveTexturesAndFallBackToWhite) {
    make_renderer(100, 20);
    const std::uint8_t blue[4] = {0, 0, 255, 255};
    make_texture_up_to(5, blue);
    RenderList list = blank();
    list.camera2d = {50.0f, 10.0f, 20.0f};  // one world unit per pixel
    const std::optional<engine_core::assets::TextureId> textures[] = {std::nullopt, std::nullopt, 5u, 5u,
                                                                      std::nullopt};
    for (std::size_t i = 0; i < std::size(textures); ++i) {
        SpriteDraw s;
        s.texture = textures[i];
        s.pos = {10.0f + 15.0f * float(i), 10.0f};
        s.size = {10.0f, 10.0f};
        s.color = {1.0f, 1.0f, 0.0f, 1.0f};  // yellow: white x yellow, or blue x yellow = black
        list.sprites.push_back(s);
    }
    // Runs 0..2 white, 2..4 texture 5, 4..5 white.
    const auto texels = draw_frame(list);
    EXPECT_EQ(renderer->stats.draw_calls, 3u);
    EXPECT_EQ(renderer->stats.triangles, 10u);
    const Rgba yellow{255, 255, 0, 255}, dark{0, 0, 0, 255};
    const Rgba expected[] = {yellow, yellow, dark, dark, yellow};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(pixel(texels, 10 + 15 * std::uint32_t(i), 10), expected[i]) << i;

    // A texture id the store never handed out draws white, like a freed one.
    SpriteDraw missing = list.sprites[0];
    missing.texture = 999u;
    missing.pos = {85.0f, 10.0f};
    list.sprites.push_back(missing);
    assets->free_texture(5);
    const auto again = draw_frame(list);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(pixel(again, 10 + 15 * std::uint32_t(i), 10), yellow) << i;
    EXPECT_EQ(renderer->stats.draw_calls, 4u);  // [none none] [5 5] [none] [999]
}

TEST_F(FrameDraw, MoreSpritesThanCapacityGrowTheBufferBeforeTheUpload) {
    make_renderer(64, 64);
    ASSERT_EQ(renderer->sprite_instances.capacity, 1024u);
    RenderList list = blank();
    list.camera2d = {0.0f, 0.0f, 64.0f};
    SpriteDraw filler;
    filler.pos = {-20.0f, -20.0f};
    filler.size = {4.0f, 4.0f};
    filler.color = {0.0f, 0.0f, 1.0f, 1.0f};
    list.sprites.assign(1024, filler);
    SpriteDraw last = filler;
    last.pos = {20.0f, 20.0f};
    last.color = {1.0f, 0.0f, 1.0f, 1.0f};
    list.sprites.push_back(last);  // the 1025th
    const auto texels = draw_frame(list);
    EXPECT_EQ(renderer->sprite_instances.capacity, 2048u);
    EXPECT_EQ(renderer->sprite_instances.buffer.size(), 2048u * 52u);
    EXPECT_EQ(pixel(texels, 52, 12), (Rgba{255, 0, 255, 255}));  // world (20, 20)
    EXPECT_EQ(pixel(texels, 12, 52), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(renderer->stats.draw_calls, 1u);
    EXPECT_EQ(renderer->stats.triangles, 2050u);
}

// Particles go to the GPU alpha-blended first, then additive, each kind one
// instance range; which instance each pipeline draws shows on the picture.
TEST_F(FrameDraw, AlphaParticlesComeFirstThenAdditiveOnes) {
    make_renderer(64, 64);
    RenderList list = blank();
    list.clear_color = {0.0f, 0.4f, 0.0f, 1.0f};  // alpha blending and adding differ on it
    list.camera.eye = {0.0f, 0.0f, 5.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    auto particle = [](float x, glm::vec4 colour, bool additive) {
        Particle p;
        p.pos = {x, 0.0f, 0.0f};
        p.size = 0.3f;
        p.color = colour;
        p.additive = additive;
        return p;
    };
    list.particles = {particle(-1.0f, {0.0f, 0.5f, 0.0f, 1.0f}, true), particle(0.0f, {1.0f, 0.0f, 0.0f, 0.5f}, false),
                      particle(1.0f, {0.0f, 0.0f, 0.5f, 1.0f}, true)};
    const auto texels = draw_frame(list);
    EXPECT_EQ(renderer->particle_alpha_count, 1u);
    EXPECT_EQ(renderer->particle_count, 3u);
    EXPECT_EQ(renderer->stats.draw_calls, 2u);
    EXPECT_EQ(renderer->stats.triangles, 6u);
    const auto at = [&](float x) {
        const glm::ivec2 p = scene_pixel(list.camera, 64, 64, {x, 0.0f, 0.0f});
        return pixel(texels, std::uint32_t(p.x), std::uint32_t(p.y));
    };
    // Additive: colour x alpha + background; alpha blended: mixed by alpha.
    const Rgba added_green = rgba8({0.0f, 0.9f, 0.0f, 1.0f}), blended_red = rgba8({0.5f, 0.2f, 0.0f, 1.0f}),
               added_blue = rgba8({0.0f, 0.4f, 0.5f, 1.0f});
    EXPECT_TRUE(rhi_test::near(at(-1.0f), added_green, 2)) << at(-1.0f);
    EXPECT_TRUE(rhi_test::near(at(0.0f), blended_red, 2)) << at(0.0f);
    EXPECT_TRUE(rhi_test::near(at(1.0f), added_blue, 2)) << at(1.0f);

    // Only additive ones: one draw of instances 0..3, all three added.
    for (auto& p : list.particles) p.additive = true;
    const auto all_added = draw_frame(list);
    EXPECT_EQ(renderer->particle_alpha_count, 0u);
    EXPECT_EQ(renderer->particle_count, 3u);
    EXPECT_EQ(renderer->stats.draw_calls, 1u);
    EXPECT_EQ(renderer->stats.triangles, 6u);
    const auto added_at = [&](float x) {
        const glm::ivec2 p = scene_pixel(list.camera, 64, 64, {x, 0.0f, 0.0f});
        return pixel(all_added, std::uint32_t(p.x), std::uint32_t(p.y));
    };
    const Rgba added_red = rgba8({0.5f, 0.4f, 0.0f, 1.0f});
    EXPECT_TRUE(rhi_test::near(added_at(-1.0f), added_green, 2)) << added_at(-1.0f);
    EXPECT_TRUE(rhi_test::near(added_at(0.0f), added_red, 2)) << added_at(0.0f);
    EXPECT_TRUE(rhi_test::near(added_at(1.0f), added_blue, 2)) << added_at(1.0f);
}

TEST_F(FrameDraw, FiresAreCountedAndDrawnInOneCall) {
    make_renderer(32, 32);
    RenderList list = blank();
    list.fires.push_back({{0.0f, 0.0f, 0.0f}, 0.5f, 1.0f});
    list.fires.push_back({{1.0f, 0.0f, 0.0f}, 0.5f, 0.0f});
    draw_frame(list);
    EXPECT_EQ(renderer->fire_count, 2u);
    EXPECT_EQ(renderer->stats.draw_calls, 1u);
    EXPECT_EQ(renderer->stats.triangles, 4u);
    draw_frame(blank());
    EXPECT_EQ(renderer->fire_count, 0u);
}

// A unit cube lit by a sun that does not come from above (no shadow map is
// read): each visible face shows ambient + max(n.l, 0) x (1 - ambient).
TEST_F(FrameDraw, LitCubeShowsTheSunsShadingAndNothingBehindTheCamera) {
    constexpr std::uint32_t W = 96, H = 96;
    make_renderer(W, H);
    const engine_core::assets::MeshId cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    list.camera.eye = {2.0f, 1.6f, 2.4f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    list.light.dir = glm::normalize(glm::vec3(-0.6f, 0.0f, -0.8f));
    list.light.ambient = 0.15f;
    MeshDraw front;
    front.mesh = cube;
    list.meshes.push_back(front);
    // A bright cube behind the camera, in the line of sight reversed.
    MeshDraw behind;
    behind.mesh = cube;
    behind.emissive = true;
    behind.color = {1.0f, 0.0f, 0.0f, 1.0f};
    behind.model = glm::mat4(1.0f);
    behind.model[3] = glm::vec4(list.camera.eye * 2.0f, 1.0f);
    list.meshes.push_back(behind);
    const auto texels = draw_frame(list);

    const glm::vec3 l = -list.light.dir;
    struct Face {
        glm::vec3 centre, normal;
    };
    for (const Face& f : {Face{{0.0f, 0.0f, 0.5f}, {0, 0, 1}}, Face{{0.5f, 0.0f, 0.0f}, {1, 0, 0}},
                          Face{{0.0f, 0.5f, 0.0f}, {0, 1, 0}}}) {
        const float lit = 0.15f + std::max(glm::dot(f.normal, l), 0.0f) * 0.85f;
        const glm::ivec2 p = scene_pixel(list.camera, W, H, f.centre);
        EXPECT_TRUE(rhi_test::near(pixel(texels, std::uint32_t(p.x), std::uint32_t(p.y)), rgba8({lit, lit, lit, 1}), 2))
            << "face " << f.normal.x << f.normal.y << f.normal.z << ": " << pixel(texels, p.x, p.y);
    }
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) ASSERT_LT(pixel(texels, x, y).r, 250) << x << "," << y;
    EXPECT_EQ(pixel(texels, 2, 2), rgba8(black));
}

TEST_F(FrameDraw, MissingMeshIsNeitherDrawnNorCounted) {
    make_renderer(32, 32);
    const engine_core::assets::MeshId cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    MeshDraw d;
    d.mesh = cube;
    list.meshes.push_back(d);
    draw_frame(list);
    EXPECT_EQ(scene_counts().draw_calls, 1u);
    EXPECT_EQ(scene_counts().triangles, 12u);
    list.meshes[0].mesh = 4711;
    draw_frame(list);
    EXPECT_EQ(renderer->stats.draw_calls, 0u);
    EXPECT_EQ(renderer->stats.triangles, 0u);
    assets->free_mesh(cube);
    list.meshes[0].mesh = cube;
    draw_frame(list);
    EXPECT_EQ(renderer->stats.draw_calls, 0u);
    EXPECT_EQ(renderer->stats.triangles, 0u);
}

// Light i is seen through the i-th entry of the frame's light list; only
// the first eight of the render list get there.
TEST_F(FrameDraw, OnlyTheFirstEightPointLightsLight) {
    constexpr std::uint32_t W = 32, H = 32;
    make_renderer(W, H);
    const engine_core::assets::MeshId cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    list.camera.eye = {0.0f, 0.0f, 3.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    list.light.dir = {0.0f, 0.0f, 0.0f};  // no sun
    list.light.ambient = 0.0f;
    MeshDraw d;
    d.mesh = cube;
    list.meshes.push_back(d);
    engine_core::draw::PointLight far_away;
    far_away.pos = {100.0f, 100.0f, 100.0f};
    far_away.radius = 1.0f;
    far_away.intensity = 1.0f;
    engine_core::draw::PointLight near = far_away;
    near.pos = {0.0f, 0.0f, 1.5f};
    near.radius = 4.0f;
    const glm::ivec2 c = scene_pixel(list.camera, W, H, {0.0f, 0.0f, 0.5f});

    list.point_lights.assign(7, far_away);
    list.point_lights.push_back(near);  // the eighth: lights the front face
    const auto lit = draw_frame(list);
    // ndl = 1 at the centre, atten = 1 - 1 / 4.
    EXPECT_TRUE(rhi_test::near(pixel(lit, c.x, c.y), rgba8({0.5625f, 0.5625f, 0.5625f, 1.0f}), 2))
        << pixel(lit, c.x, c.y);

    list.point_lights.back() = far_away;
    list.point_lights.push_back(near);  // the ninth is dropped
    const auto dark = draw_frame(list);
    EXPECT_EQ(pixel(dark, c.x, c.y), rgba8(black));
}

TEST_F(FrameDraw, TwoEyeModeDrawsTheSceneTwiceAndComposesIt) {
    constexpr std::uint32_t W = 64, H = 48;
    make_renderer(W, H);
    const engine_core::assets::MeshId cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    list.camera.eye = {0.0f, 0.0f, 3.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    list.light.dir = {-1.0f, 0.0f, 0.0f};
    MeshDraw d;
    d.mesh = cube;
    d.emissive = true;
    d.color = {0.2f, 0.8f, 0.4f, 1.0f};
    list.meshes.push_back(d);
    SpriteDraw s;
    s.pos = {-4.0f, 4.0f};
    s.color = {1.0f, 1.0f, 1.0f, 1.0f};
    list.sprites.push_back(s);

    const auto mono = draw_frame(list);
    const engine_render::RenderStats mono_stats = renderer->stats;
    EXPECT_EQ(scene_counts().draw_calls, 2u);
    EXPECT_EQ(scene_counts().triangles, 14u);

    list.binocular = {0.064f, 2.5f, 0.5f};  // fixation on the cube's front face
    const auto two = draw_frame(list);
    // Both eyes draw the cube, the composition adds one triangle, the sprite stays.
    EXPECT_EQ(scene_counts().draw_calls, 4u);
    EXPECT_EQ(scene_counts().triangles, 12u + 12u + 1u + 2u);
    EXPECT_EQ(renderer->stats.instances, mono_stats.instances);

    // The fused cube centre and the background look the same in both modes.
    const glm::ivec2 c = scene_pixel(list.camera, W, H, {0.0f, 0.0f, 0.5f});
    EXPECT_TRUE(rhi_test::near(pixel(two, c.x, c.y), pixel(mono, c.x, c.y), 3))
        << pixel(two, c.x, c.y) << " vs " << pixel(mono, c.x, c.y);
    EXPECT_EQ(pixel(two, 1, H - 2), rgba8(black));
    EXPECT_EQ(pixel(mono, 1, H - 2), rgba8(black));

    // Back to mono on the next frame: nothing of the two-eye frame is left.
    list.binocular = {0.0001f, 2.5f, 0.5f};
    const auto back = draw_frame(list);
    EXPECT_EQ(scene_counts().draw_calls, 2u);
    EXPECT_EQ(pixel(back, c.x, c.y), pixel(mono, c.x, c.y));
}

}  // namespace

namespace {

TEST_F(FrameDraw, ZeroHeightSurfaceDrawsWithoutErrors) {
    make_renderer(64, 0);  // the target is 64 x 1, like the renderer's own targets
    RenderList list = blank();
    SpriteDraw s;
    list.sprites.push_back(s);
    list.ui_rects.push_back(UiRect{{1, 1, 1, 1}, {0, 0, 10, 10}});
    draw_frame(list);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(renderer->stats.draw_calls, 2u);
}

// With the GPU timer the scene's time shows up a frame or more later; without
// it both GPU times stay 0 in every frame.
TEST_F(FrameDraw, GpuTimesComeFromTheTimerOnly) {
    make_renderer(32, 32);
    if (!renderer->timer) GTEST_SKIP() << "the device has no timestamp queries";
    const auto cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    MeshDraw d;
    d.mesh = cube;
    list.meshes.push_back(d);
    bool main_time = false;
    for (int i = 0; i < 10 && !main_time; ++i) {
        draw_frame(list);
        main_time = renderer->stats.gpu_main_ms > 0.0f;
    }
    EXPECT_TRUE(main_time);

    renderer->timer.reset();
    for (int i = 0; i < 3; ++i) {
        draw_frame(list);
        EXPECT_EQ(renderer->stats.gpu_shadow_ms, 0.0f);
        EXPECT_EQ(renderer->stats.gpu_main_ms, 0.0f);
    }
}

// The sun straight down (up axis (0, 0, 1) for its cascades): a cube above a
// floor darkens the floor beneath it to the ambient level, the rest of the
// floor is fully lit; and the shadow stays when the layers come from the
// cache on the next frames.
TEST_F(FrameDraw, SunShadowPassesDarkenTheFloorUnderACube) {
    constexpr std::uint32_t W = 96, H = 96;
    make_renderer(W, H);
    const auto cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    const auto floor = assets->create_mesh(engine_core::assets::MeshData::plane(20.0f));
    RenderList list = blank();
    list.camera.eye = {0.0f, 6.0f, 6.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    list.light.dir = {0.0f, -1.0f, 0.0f};
    list.light.ambient = 0.15f;
    MeshDraw f;
    f.mesh = floor;
    list.meshes.push_back(f);
    MeshDraw c;
    c.mesh = cube;
    c.model[3] = {0.0f, 1.0f, 0.0f, 1.0f};
    list.meshes.push_back(c);
    const glm::ivec2 under = scene_pixel(list.camera, W, H, {0.3f, 0.0f, 0.3f});
    const glm::ivec2 open = scene_pixel(list.camera, W, H, {2.5f, 0.0f, 0.5f});
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        const auto texels = draw_frame(list);
        if (frame == 0) {
            EXPECT_GT(renderer->stats.shadow_passes, 0u);
            EXPECT_GT(renderer->stats.draw_calls, scene_counts().draw_calls) << "the casters were drawn";
        }
        EXPECT_TRUE(rhi_test::near(pixel(texels, under.x, under.y), rgba8({0.15f, 0.15f, 0.15f, 1.0f}), 2))
            << pixel(texels, under.x, under.y);
        EXPECT_EQ(pixel(texels, open.x, open.y), (Rgba{255, 255, 255, 255}));
    }
}

// In two-eye mode both eyes draw the face list with the centre camera, so a
// face shows once, with sharp edges, where an ordinary mesh away from the
// fixation distance shows doubled (each eye's copy in its own place, mixed
// by the ghost weight).
TEST_F(FrameDraw, TwoEyeFacesAreSeenThroughTheCentreCamera) {
    constexpr std::uint32_t W = 64, H = 64;
    make_renderer(W, H);
    const auto cube = assets->create_mesh(engine_core::assets::MeshData::cube());
    RenderList list = blank();
    list.camera.eye = {0.0f, 0.0f, 5.0f};
    list.camera.target = {0.0f, 0.0f, 0.0f};
    list.binocular = {0.3f, 1.0f, 0.2f};  // fixation far in front of both cubes, ghost 0.1
    MeshDraw face;
    face.mesh = cube;
    face.face = true;
    face.emissive = true;
    face.color = {1.0f, 0.0f, 0.0f, 1.0f};
    face.model[3] = {-1.2f, 0.0f, 0.0f, 1.0f};
    MeshDraw mesh = face;
    mesh.face = false;
    mesh.model[3] = {1.2f, 0.0f, 0.0f, 1.0f};
    list.meshes = {face, mesh};
    const auto texels = draw_frame(list);
    const std::uint32_t row = std::uint32_t(scene_pixel(list.camera, W, H, {0.0f, 0.0f, 0.0f}).y);
    auto mixed_pixels = [&](std::uint32_t x0, std::uint32_t x1) {
        int mixed = 0, red = 0;
        for (std::uint32_t x = x0; x < x1; ++x) {
            const Rgba p = pixel(texels, x, row);
            if (p == Rgba{255, 0, 0, 255}) ++red;
            else if (p != Rgba{0, 0, 0, 255}) ++mixed;
        }
        return std::pair{mixed, red};
    };
    const auto [face_mixed, face_red] = mixed_pixels(0, W / 2);
    const auto [mesh_mixed, mesh_red] = mixed_pixels(W / 2, W);
    EXPECT_GT(face_red, 4);
    EXPECT_EQ(face_mixed, 0) << "the face is the same in both eyes";
    EXPECT_GT(mesh_mixed, 4) << "the ordinary cube is doubled";
}

using FrameDrawDeathTest = FrameDraw;

TEST_F(FrameDrawDeathTest, MissingWhiteTextureIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    make_renderer(16, 16);
    RenderList list = blank();
    list.sprites.push_back(SpriteDraw{});
    EXPECT_DEATH(
        {
            assets->textures[0].reset();
            draw_frame(list);
        },
        "la textura blanca siempre existe");
}

}  // namespace
