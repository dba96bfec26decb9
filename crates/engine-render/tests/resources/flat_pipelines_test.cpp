// Sprite, particle, fire and composition pipelines drawn with the
// renderer's objects; expected pixels come from the shaders' formulas.

#include <cmath>
#include <numbers>

#include <glm/common.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "pipeline_fixture.hpp"

namespace resources_test {
namespace {

using engine_render::FireInstance;
using engine_render::ParticleInstance;
using engine_render::SpriteInstance;

// -------- sprites --------

class SpritePipeline : public PipelineTest {
protected:
    // 2-D camera: world x, y in [-2, 2] over the target.
    void draw_sprites(const std::vector<SpriteInstance>& sprites, const BindGroup& texture, Color clear) {
        const glm::mat4 camera = glm::scale(glm::mat4(1.0f), {0.5f, 0.5f, 1.0f});
        queue().write_buffer(renderer->camera2d_buffer, 0, bytes_of(camera));
        queue().write_buffer(renderer->sprite_instances.buffer, 0, as_bytes(sprites));
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder, clear);
        pass.set_pipeline(renderer->sprite_pipeline);
        pass.set_bind_group(0, renderer->camera2d_bind);
        pass.set_bind_group(1, texture);
        pass.set_vertex_buffer(0, renderer->sprite_instances.buffer);
        pass.draw(6, static_cast<std::uint32_t>(sprites.size()));
        pass.end();
        texels = finish(encoder);
    }
    // The pixel whose centre is nearest to world (x, y).
    Rgba world(float x, float y) const {
        const auto px = static_cast<std::uint32_t>(std::floor((x / 2.0f + 1.0f) * 0.5f * float(width)));
        const auto py = static_cast<std::uint32_t>(std::floor((1.0f - y / 2.0f) * 0.5f * float(height)));
        return at(texels, px, py);
    }
    std::vector<std::uint8_t> texels;
};

SpriteInstance sprite(glm::vec2 pos, glm::vec2 size, float rot, glm::vec4 color) {
    SpriteInstance s;
    s.pos = pos;
    s.size = size;
    s.rot = rot;
    s.color = color;
    return s;
}

TEST_F(SpritePipeline, AQuarterTurnSwapsTheSidesOfTheSprite) {
    setup(64, 64);
    draw_sprites({sprite({0, 0}, {2, 1}, std::numbers::pi_v<float> / 2, {1, 0, 0, 1})}, white(), {0, 0, 0, 1});
    // Size (2, 1) turned by pi/2 spans 1 in x and 2 in y.
    for (auto [x, y] : {std::pair{0.4f, 0.9f}, {-0.4f, -0.9f}, {0.0f, 0.0f}}) EXPECT_EQ(world(x, y), (Rgba{255, 0, 0, 255})) << x << "," << y;
    for (auto [x, y] : {std::pair{0.6f, 0.0f}, {0.9f, 0.4f}, {0.0f, 1.1f}, {-0.6f, 0.0f}}) EXPECT_EQ(world(x, y), (Rgba{0, 0, 0, 255})) << x << "," << y;
}

TEST_F(SpritePipeline, TextureTopRowLandsOnTheUpperEdgeAndColoursBlend) {
    setup(64, 64);
    // 2 x 2: top row red, green; bottom row blue, white.
    const std::vector<std::uint8_t> quadrants = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    const auto tex = assets->make_texture_sampled(2, 2, quadrants, assets->nearest_sampler);
    const glm::vec4 tint(1.0f, 1.0f, 1.0f, 0.5f);
    draw_sprites({sprite({0, 0}, {2, 2}, 0.0f, tint)}, tex.bind_group, {0.0, 0.0, 1.0, 1.0});
    // Alpha blending over the blue clear colour: src a + dst (1 - a); alpha a + dst.a (1 - a).
    auto blended = [](glm::vec3 src) { return rgba(src * 0.5f + glm::vec3(0, 0, 1) * 0.5f, 0.5f + 1.0f * 0.5f); };
    const std::pair<glm::vec2, glm::vec3> quarters[] = {
        {{-0.5f, 0.5f}, {1, 0, 0}}, {{0.5f, 0.5f}, {0, 1, 0}}, {{-0.5f, -0.5f}, {0, 0, 1}}, {{0.5f, -0.5f}, {1, 1, 1}}};
    for (const auto& [p, texel] : quarters)
        EXPECT_TRUE(rhi_test::near(world(p.x, p.y), blended(texel), 1)) << p.x << "," << p.y << ": " << world(p.x, p.y);
    EXPECT_EQ(world(1.5f, 0.0f), (Rgba{0, 0, 255, 255}));
}

// Each texel of a four-colour texture lands where the sprite formula puts
// its centre: corner c = (u - 0.5, 0.5 - v) scaled by the size, turned by
// rot counter-clockwise (x cos - y sin, x sin + y cos), moved to pos.
TEST_F(SpritePipeline, TurnedSpritesCarryTheirTextureRoundCounterClockwise) {
    setup(64, 64);
    // 2 x 2: top row red, green; bottom row blue, white.
    const std::vector<std::uint8_t> quadrants = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    const glm::vec3 colours[2][2] = {{{1, 0, 0}, {0, 1, 0}}, {{0, 0, 1}, {1, 1, 1}}};  // [row][column]
    const auto tex = assets->make_texture_sampled(2, 2, quadrants, assets->nearest_sampler);
    const glm::vec2 pos(0.25f, -0.125f), size(2.0f, 1.0f);
    for (float rot : {std::numbers::pi_v<float> / 2, std::numbers::pi_v<float> / 6}) {
        draw_sprites({sprite(pos, size, rot, glm::vec4(1.0f))}, tex.bind_group, {0, 0, 0, 1});
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 2; ++column) {
                const glm::vec2 uv((float(column) + 0.5f) / 2.0f, (float(row) + 0.5f) / 2.0f);
                const glm::vec2 s = glm::vec2(uv.x - 0.5f, 0.5f - uv.y) * size;
                const glm::vec2 p = pos + glm::vec2(s.x * std::cos(rot) - s.y * std::sin(rot),
                                                    s.x * std::sin(rot) + s.y * std::cos(rot));
                EXPECT_EQ(world(p.x, p.y), rgba(colours[row][column]))
                    << "rot " << rot << ", texel row " << row << " column " << column << " at (" << p.x << ", "
                    << p.y << ")";
            }
    }
}

// -------- particles --------

class BillboardPipelines : public PipelineTest {
protected:
    // Camera on +z looking at the origin; orthographic view of x, y in [-2, 2].
    void set_camera(float fog_density = 0.0f) {
        engine_core::draw::RenderList list;
        list.fog.density = fog_density;
        list.fog.color = {0.2f, 0.4f, 0.6f, 1.0f};
        engine_render::CameraRecord cam;
        cam.eye = {0, 0, 10};
        cam.target = {0, 0, 0};
        cam.up = {0, 1, 0};
        const glm::mat4 ortho = rows({0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 0, 0.5f}, {0, 0, 0, 1});
        upload_globals(globals(list, ortho, {}, cam));
    }
    std::vector<std::uint8_t> draw(const RenderPipeline& pipeline, const std::vector<ParticleInstance>& ps, Color clear) {
        queue().write_buffer(renderer->particle_instances.buffer, 0, as_bytes(ps));
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder, clear);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, renderer->globals_bind);
        pass.set_vertex_buffer(0, renderer->particle_instances.buffer);
        pass.draw(6, static_cast<std::uint32_t>(ps.size()));
        pass.end();
        return finish(encoder);
    }
    std::uint32_t column(float x) const {
        return static_cast<std::uint32_t>(std::floor((x / 2.0f + 1.0f) * 0.5f * float(width)));
    }
    std::uint32_t row(float y) const {
        return static_cast<std::uint32_t>(std::floor((1.0f - y / 2.0f) * 0.5f * float(height)));
    }
    // World coordinate of a pixel centre.
    float world_x(std::uint32_t px) const { return ((float(px) + 0.5f) / float(width) * 2.0f - 1.0f) * 2.0f; }
};

ParticleInstance particle(glm::vec3 pos, float size, glm::vec4 color, float stretch = 1.0f, glm::vec3 dir = {0, 1, 0}) {
    ParticleInstance p;
    p.pos = pos;
    p.size = size;
    p.color = color;
    p.stretch = stretch;
    p.dir = dir;
    return p;
}

float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

TEST_F(BillboardPipelines, AlphaFallsToZeroAtTheBorderAndIsFullAtTheCentre) {
    setup(64, 64);
    set_camera();
    const glm::vec4 c(0.2f, 0.4f, 0.6f, 0.8f);
    // Half-side 0.97: the last covered pixel centre (x 0.96875) sits just inside the border.
    const float size = 0.97f;
    const auto px = draw(renderer->particle_alpha_pipeline, {particle({0, 0, 0}, size, c)}, {0, 0, 0, 0});
    // Along the middle row d = |uv.x| = x / size, and its derivative width is
    // one pixel's step of uv: 4 / 64 / size.
    const float e = 4.0f / 64.0f / size;
    for (std::uint32_t x : {32u, 40u, 46u, 47u}) {
        const float d = world_x(x) / size;
        const float a = (1.0f - smoothstep(1.0f - e, 1.0f, d)) * c.a;
        const Rgba got = at(px, x, 31);
        // Over a clear transparent target: rgb a, alpha a.
        EXPECT_NEAR(got.a, a * 255.0f, 1.5f) << "x " << x << " d " << d;
        EXPECT_NEAR(got.r, c.r * a * 255.0f, 1.5f) << "x " << x;
    }
    EXPECT_EQ(at(px, 32, 31).a, to_byte(c.a)) << "the centre keeps the particle's alpha";
    EXPECT_LT(at(px, 47, 31).a, 25) << "the border fades to nothing";
    EXPECT_EQ(at(px, 48, 31), (Rgba{0, 0, 0, 0}));
}

// The anti-aliased edge: a = 1 - smoothstep(1 - e, 1, d), e the change of d
// from one pixel to the next. With size 0.25 and pixels of 1/16 unit, e is
// 0.25 and the ramp is one pixel wide, so a pixel row meets it at one pixel;
// eight particles in eight rows, each an eighth of a pixel further right,
// meet it at eight points spread over the ramp.
TEST_F(BillboardPipelines, EdgeRampIsOnePixelOfSmoothstep) {
    setup(64, 64);
    set_camera();
    const float size = 0.25f, pixel = 4.0f / 64.0f;
    const float e = pixel / size;
    std::vector<ParticleInstance> ps;
    for (int k = 0; k < 8; ++k)
        ps.push_back(particle({pixel * (float(k) + 0.5f) / 8.0f, 1.75f - 0.5f * float(k), 0.0f}, size, {1, 1, 1, 1}));
    const auto px = draw(renderer->particle_alpha_pipeline, ps, {0, 0, 0, 0});
    int on_the_ramp = 0;
    for (int k = 0; k < 8; ++k) {
        const ParticleInstance& p = ps[std::size_t(k)];
        const std::uint32_t y = row(p.pos.y);  // just below the centre: |uv.y| = 1/8
        for (std::uint32_t x = 0; x < 64; ++x) {
            const float d = std::max(std::abs(world_x(x) - p.pos.x) / size, 0.125f);
            const float a = 1.0f - smoothstep(1.0f - e, 1.0f, d);
            if (a > 0.05f && a < 0.95f) ++on_the_ramp;
            // White over a transparent target: rgb a, alpha a.
            EXPECT_NEAR(at(px, x, y).a, a * 255.0f, 1.5f) << "particle " << k << ", x " << x << ", d " << d;
            EXPECT_NEAR(at(px, x, y).r, a * 255.0f, 1.5f) << "particle " << k << ", x " << x;
        }
    }
    EXPECT_GE(on_the_ramp, 8) << "each row samples the ramp itself";
}

TEST_F(BillboardPipelines, AdditiveParticlesAddTheirWeightedColour) {
    setup(8, 8);
    set_camera();
    const glm::vec4 c(0.5f, 0.4f, 0.2f, 0.5f);
    const glm::vec4 clear(0.1f, 0.2f, 0.3f, 0.4f);
    const auto px = draw(renderer->particle_add_pipeline, {particle({0, 0, 0}, 1.5f, c)},
                         {clear.r, clear.g, clear.b, clear.a});
    // Colour: src a + dst; alpha: src + dst.
    EXPECT_TRUE(rhi_test::near(at(px, 4, 4), rgba(glm::vec3(clear) + glm::vec3(c) * c.a, clear.a + c.a), 1))
        << at(px, 4, 4);
    EXPECT_TRUE(rhi_test::near(at(px, 0, 0), rgba(clear), 1)) << at(px, 0, 0);
}

TEST_F(BillboardPipelines, FogTintsParticlesByDistance) {
    setup(8, 8);
    set_camera(0.1f);
    const glm::vec4 c(1.0f, 1.0f, 0.0f, 1.0f);
    const auto px = draw(renderer->particle_alpha_pipeline, {particle({0, 0, 0}, 1.5f, c)}, {0, 0, 0, 1});
    // Pixel (4, 4) is at world (0.25, -0.25, 0), a little over 10 from the camera.
    const float dist = glm::length(glm::vec3(0.25f, -0.25f, -10.0f));
    const float f = std::exp(-0.1f * dist);
    EXPECT_TRUE(rhi_test::near(at(px, 4, 4), rgba(glm::vec3(0.2f, 0.4f, 0.6f) * (1 - f) + glm::vec3(c) * f), 1))
        << at(px, 4, 4);
}

TEST_F(BillboardPipelines, StretchedParticlesBecomeStreaksAlongTheirDirection) {
    setup(64, 64);
    set_camera();
    const glm::vec4 c(1, 1, 1, 1);
    struct Case {
        glm::vec3 dir;
        float half_w, half_h;  // expected extent around the centre
        const char* what;
    };
    // size 0.25, stretch 3: 2 x 0.25 wide and 6 x 0.25 long.
    const Case cases[] = {{{0, 0, 0}, 0.25f, 0.75f, "no direction: vertical streak"},
                          {{0, 2, 0}, 0.25f, 0.75f, "upwards"},
                          {{1, 0, 0}, 0.75f, 0.25f, "sideways: turned about x to face the camera"}};
    for (const Case& k : cases) {
        const auto px = draw(renderer->particle_alpha_pipeline, {particle({0, 0, 0}, 0.25f, c, 3.0f, k.dir)}, {0, 0, 0, 0});
        const Rgba on{255, 255, 255, 255}, off{0, 0, 0, 0};
        EXPECT_EQ(at(px, column(0.0f), row(0.0f)), on) << k.what;
        EXPECT_EQ(at(px, column(k.half_w * 0.5f), row(k.half_h * 0.5f)), on) << k.what;
        EXPECT_EQ(at(px, column(k.half_w * 1.3f), row(0.0f)), off) << k.what;
        EXPECT_EQ(at(px, column(0.0f), row(k.half_h * 1.2f)), off) << k.what;
    }
    // A stretch below 1 still scales the height: 0.5 gives a half-height square.
    const auto px = draw(renderer->particle_alpha_pipeline, {particle({0, 0, 0}, 1.0f, c, 0.5f)}, {0, 0, 0, 0});
    EXPECT_EQ(at(px, column(0.9f), row(0.4f)).a, 255);
    EXPECT_EQ(at(px, column(0.0f), row(0.6f)).a, 0);
}

// -------- fire --------

class FirePipeline : public BillboardPipelines {
protected:
    std::vector<std::uint8_t> draw_fire(const FireInstance& f, const engine_render::Globals& g, Color clear) {
        upload_globals(g);
        queue().write_buffer(renderer->fire_instances.buffer, 0, bytes_of(f));
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder, clear);
        pass.set_pipeline(renderer->fire_pipeline);
        pass.set_bind_group(0, renderer->globals_bind);
        pass.set_vertex_buffer(0, renderer->fire_instances.buffer);
        pass.draw(6, 1);
        pass.end();
        return finish(encoder);
    }
};

FireInstance fire(glm::vec3 base, float scale, float intensity) {
    FireInstance f;
    f.pos = base;
    f.scale = scale;
    f.intensity = intensity;
    return f;
}

TEST_F(FirePipeline, IntensityZeroAddsNothingAndMissedRaysChangeNothing) {
    setup(32, 32);
    engine_core::draw::RenderList list;
    list.time = 1.25f;
    engine_render::CameraRecord cam;
    cam.eye = {0, 0.6f, 6};
    cam.target = {0, 0.6f, 0};
    const glm::mat4 ortho = rows({0.5f, 0, 0, 0}, {0, 0.5f, 0, -0.3f}, {0, 0, 0, 0.5f}, {0, 0, 0, 1});
    const engine_render::Globals g = globals(list, ortho, {}, cam);
    const Color clear{0.25, 0.5, 0.75, 0.5};
    const Rgba clear_px = rgba(glm::vec4(0.25f, 0.5f, 0.75f, 0.5f));
    const FireInstance f = fire({0, 0, 0}, 0.5f, 1.0f);

    const auto shown = draw_fire(f, g, clear);
    int warmer = 0;
    for (std::size_t i = 0; i < shown.size(); i += 4) {
        // One-one blending: a fire only adds.
        EXPECT_GE(shown[i], 64);
        EXPECT_GE(shown[i + 1], 128);
        EXPECT_GE(shown[i + 2], 191);
        if (shown[i] > clear_px.r + 10) ++warmer;
    }
    EXPECT_GT(warmer, 20) << "the fire shows";

    const auto none = draw_fire(fire({0, 0, 0}, 0.5f, 0.0f), g, clear);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) ASSERT_EQ(at(none, x, y), clear_px) << x << "," << y;

    // Camera axes three times too long stretch the quad past the bounding
    // sphere; rays through those parts miss it and leave the target as it was.
    engine_render::Globals wide = g;
    wide.cam_right *= 3.0f;
    const auto missed = draw_fire(f, wide, clear);
    const glm::vec3 o = cam.eye, centre(0, 1.1f * f.scale, 0);
    const float radius = 2.4f * f.scale;
    int misses = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // World point of the quad at this pixel (the quad lies in the plane z = 0).
            const glm::vec2 n = ndc_of(x, y, width, height);
            const glm::vec3 w(n.x * 2.0f, (n.y + 0.3f) * 2.0f, 0.0f);
            const glm::vec3 r = glm::normalize(w - o), q = o - centre;
            const float b = glm::dot(q, r), c = glm::dot(q, q) - radius * radius;
            const bool inside_quad = std::abs(w.x) < 3.6f * f.scale - 0.1f && w.y > -0.2f * f.scale + 0.1f &&
                                     w.y < 3.0f * f.scale - 0.1f;
            if (inside_quad && b * b - c < -0.05f) {
                ++misses;
                EXPECT_EQ(at(missed, x, y), clear_px) << x << "," << y;
            }
        }
    EXPECT_GT(misses, 10);
}

// A camera on +z looking at a fire of radius r at the origin, and an
// orthographic view that lays the fire's quad (x within 1.2 r, y from
// -0.2 r to 3.0 r) over the whole target.
engine_render::Globals fire_view(float r, float time) {
    engine_core::draw::RenderList list;
    list.time = time;
    engine_render::CameraRecord cam;
    cam.eye = {0, 1.1f * r, 20.0f * r};
    cam.target = {0, 1.1f * r, 0};
    const glm::mat4 view =
        rows({1 / (1.2f * r), 0, 0, 0}, {0, 1 / (1.6f * r), 0, -1.4f / 1.6f}, {0, 0, 0, 0.5f}, {0, 0, 0, 1});
    return engine_render::build_globals(cam, list, view, {glm::mat4(1.0f), glm::mat4(1.0f)}, {});
}

// The flame's pattern is noise at local x (3.2 / r) - (0, 2.2 t, 0): later
// frames find the same pattern higher up, by 2.2 dt r / 3.2, while the
// flame's envelope stays. Seen through a window into the flame's core, where
// the envelope hardly changes, a frame dt later matches the earlier one
// moved up by that much far better than moved down by as much, or unmoved.
TEST_F(FirePipeline, FlamesRiseWithTime) {
    const std::uint32_t size = 64, block = 4, blocks = size / block;
    setup(size, size);
    const float r = 0.5f, window = 0.5f * r, pixel = window / float(size);
    const int shift = 4;  // pixels
    const float dt = float(shift) * pixel * 3.2f / (2.2f * r);
    const FireInstance f = fire({0, 0, 0}, r, 1.0f);
    engine_core::draw::RenderList list;
    engine_render::CameraRecord cam;
    cam.eye = {0, 0.6f * r, 20.0f * r};
    cam.target = {0, 0.6f * r, 0};
    // The window: x within 0.25 r, y within 0.25 r of 0.6 r.
    const glm::mat4 view =
        rows({2 / window, 0, 0, 0}, {0, 2 / window, 0, -1.2f * r / window}, {0, 0, 0, 0.5f}, {0, 0, 0, 1});
    // Brightness summed over runs of `block` pixels along each row, which evens out each
    // pixel's own jitter of the march.
    auto brightness = [&](float time) {
        list.time = time;
        const auto px = draw_fire(f, globals(list, view, {}, cam), {0, 0, 0, 0});
        std::vector<double> out(std::size_t(blocks) * size, 0.0);
        for (std::uint32_t y = 0; y < size; ++y)
            for (std::uint32_t x = 0; x < size; ++x) {
                const Rgba c = at(px, x, y);
                out[y * blocks + x / block] += double(c.r) + c.g + c.b;
            }
        return out;
    };
    for (float t : {1.0f, 7.5f}) {
        const auto before = brightness(t), after = brightness(t + dt);
        // Squared difference between `after` and `before` seen `by` rows lower down.
        auto mismatch = [&](int by) {
            double sum = 0.0;
            for (int y = shift; y + shift < int(size); ++y)
                for (std::uint32_t x = 0; x < blocks; ++x) {
                    const double diff =
                        after[std::size_t(y) * blocks + x] - before[std::size_t(y + by) * blocks + x];
                    sum += diff * diff;
                }
            return sum;
        };
        const double up = mismatch(shift), down = mismatch(-shift), still = mismatch(0);
        EXPECT_LT(up, 0.5 * std::min(down, still))
            << "time " << t << ": moved up " << up << ", moved down " << down << ", in place " << still;
    }
}

// The flame's density formulas, for the expected mean opacity.
namespace flame {

float fract(float v) { return v - std::floor(v); }
float hash3(glm::vec3 p) { return fract(std::sin(glm::dot(p, glm::vec3(127.1f, 311.7f, 74.7f))) * 43758.5453f); }
float noise3(glm::vec3 p) {
    const glm::vec3 i = glm::floor(p), f = p - i, u = f * f * (3.0f - 2.0f * f);
    auto h = [&](float x, float y, float z) { return hash3(i + glm::vec3(x, y, z)); };
    const float a = glm::mix(h(0, 0, 0), h(1, 0, 0), u.x), b = glm::mix(h(0, 1, 0), h(1, 1, 0), u.x);
    const float c = glm::mix(h(0, 0, 1), h(1, 0, 1), u.x), d = glm::mix(h(0, 1, 1), h(1, 1, 1), u.x);
    return glm::mix(glm::mix(a, b, u.y), glm::mix(c, d, u.y), u.z);
}
float fbm3(glm::vec3 p) {
    float sum = 0.0f, a = 0.5f;
    for (int octave = 0; octave < 4; ++octave, p *= 2.0f, a *= 0.5f) sum += a * noise3(p);
    return sum;
}
// The density without its noise factor.
float shape(glm::vec3 local, float r) {
    const float hy = local.y / (2.2f * r);
    if (hy < 0.0f || hy > 1.05f) return 0.0f;
    const float fr = r * (0.85f + (0.12f - 0.85f) * std::clamp(hy, 0.0f, 1.0f));
    const float rr = glm::length(glm::vec2(local.x, local.z)) / std::max(fr, 0.001f);
    const float sh = std::clamp(1.0f - rr * rr, 0.0f, 1.0f) * std::clamp(1.0f - 0.7f * hy, 0.0f, 1.0f);
    return sh > 0.001f ? sh : 0.0f;
}
// The mean of the noise factor smoothstep(0.35, 0.95, fbm3) over noise space,
// from a low-discrepancy set of points.
float mean_noise_factor() {
    double sum = 0.0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        const glm::vec3 p = glm::fract(glm::vec3(0.8191725f, 0.6710436f, 0.5497005f) * float(i)) * 64.0f;
        sum += smoothstep(0.35f, 0.95f, fbm3(p));
    }
    return float(sum / n);
}

}  // namespace flame

// Opacity is 6 x the density integrated along the ray, density being the
// flame's shape times the noise factor. The noise is not known pixel by
// pixel, but its mean is: averaged over frames far apart in time, so that
// each shows other noise, the mean alpha of a flame too thin to reach an
// alpha of 1 anywhere is 6 x mean noise factor x the shape's integral.
TEST_F(FirePipeline, OpacityIsSixTimesTheDensityAlongTheRay) {
    setup(32, 40);
    // Along any ray the shape integrates to at most its width, 1.7 r, so
    // 6 x 1.7 x 0.08 < 1: no alpha is clamped and no march stops early.
    const float r = 0.08f;
    const FireInstance f = fire({0, 0, 0}, r, 1.0f);
    const glm::vec3 eye(0, 1.1f * r, 20.0f * r), centre(0, 1.1f * r, 0);
    double expected = 0.0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const glm::vec2 n = ndc_of(x, y, width, height);
            // The ray through the quad's point at this pixel (the quad lies in the plane z = 0).
            const glm::vec3 ray = glm::normalize(glm::vec3(n.x * 1.2f * r, 1.4f * r + n.y * 1.6f * r, 0.0f) - eye);
            // Its chord through the bounding sphere, in 256 steps.
            const glm::vec3 q = eye - centre;
            const float b = glm::dot(q, ray), c = glm::dot(q, q) - (2.4f * r) * (2.4f * r), disc = b * b - c;
            if (disc < 0.0f) continue;
            const float t0 = std::max(-b - std::sqrt(disc), 0.0f), t1 = -b + std::sqrt(disc);
            const float step = (t1 - t0) / 256.0f;
            for (int i = 0; i < 256; ++i)
                expected += flame::shape(eye + ray * (t0 + (float(i) + 0.5f) * step), r) * step;
        }
    expected *= 6.0 * flame::mean_noise_factor();

    const int frames = 16;
    double measured = 0.0;
    for (int i = 0; i < frames; ++i) {
        // 5 s apart the noise has moved 11 lattice cells.
        const auto px = draw_fire(f, fire_view(r, 0.5f + 5.0f * float(i)), {0, 0, 0, 0});
        for (std::size_t k = 3; k < px.size(); k += 4) measured += px[k] / 255.0;
    }
    measured /= frames;
    EXPECT_NEAR(measured / expected, 1.0, 0.2) << "mean alpha sum " << measured << ", expected " << expected;
}

// -------- composition --------

class BinocularPipeline : public PipelineTest {
protected:
    void fill(const TextureView& view, Color c) {
        auto encoder = device().create_command_encoder();
        encoder.begin_render_pass({.color_attachments = {RenderPassColorAttachment{.view = view, .clear_value = c}}}).end();
        submit(encoder);
    }
    void fill_depth(const TextureView& view, float d) {
        auto encoder = device().create_command_encoder();
        encoder.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = view, .depth_clear_value = d}})
            .end();
        submit(encoder);
    }
    std::vector<std::uint8_t> compose(const engine_render::Params& params) {
        queue().write_buffer(renderer->binocular_params_buffer, 0, bytes_of(params));
        auto encoder = device().create_command_encoder();
        auto pass = encoder.begin_render_pass({
            .color_attachments = {RenderPassColorAttachment{.view = color.create_view(), .clear_value = {1, 1, 1, 1}}},
            .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = renderer->composite_depth},
        });
        pass.set_pipeline(renderer->binocular_pipeline);
        pass.set_bind_group(0, renderer->binocular_bind);
        pass.draw(3, 1);
        pass.end();
        return finish(encoder);
    }
};

engine_render::Params params() {
    engine_render::Params p;
    p.fixation = 2.0f;
    p.ghost = 0.0f;
    p.near = 1.0f;
    p.f_px = 100.0f;
    p.sep = 1.0f;
    p.tol_lo = 5.0f;
    p.tol_hi = 16.0f;
    p.dominant = 0.0f;
    return p;
}

// The expected composition of a pixel whose two eyes see depth `depth`.
glm::vec3 composed(const engine_render::Params& p, glm::vec3 cl, glm::vec3 cr, float depth) {
    const float z = p.near / std::max(depth, 1e-6f);
    const float disparity = std::abs(p.sep * (1.0f / z - 1.0f / p.fixation) * p.f_px);
    const float fuse = 1.0f - smoothstep(p.tol_lo, p.tol_hi, disparity);
    const float g = p.ghost + (0.5f - p.ghost) * fuse;
    const glm::vec3 dom = glm::mix(cl, cr, p.dominant), oth = glm::mix(cr, cl, p.dominant);
    return dom + (oth - dom) * g;
}

TEST_F(BinocularPipeline, FusesNearTheFixationDistanceAndSuppressesFarFromIt) {
    setup(4, 4);
    const glm::vec3 red(1, 0, 0), green(0, 1, 0);
    fill(renderer->eye_left, {1, 0, 0, 1});
    fill(renderer->eye_right, {0, 1, 0, 1});
    struct Case {
        float disparity;  // pixels: depth = near (1 / fixation + disparity / (sep f_px))
        float ghost, dominant;
        const char* what;
    };
    const Case cases[] = {{0.0f, 0.0f, 0.0f, "fused: both eyes averaged"},
                          {3.0f, 0.0f, 0.0f, "below tol_lo: still fully fused"},
                          {20.0f, 0.0f, 0.0f, "unfused: the left eye only"},
                          {10.5f, 0.0f, 0.0f, "half way along the smoothstep"},
                          // A straight ramp agrees with the smoothstep half way, not here.
                          {7.75f, 0.0f, 0.0f, "a quarter of the way along the smoothstep"},
                          {20.0f, 0.2f, 0.0f, "unfused with a ghost of the right eye"},
                          {20.0f, 0.0f, 1.0f, "right eye dominant"},
                          {1e9f, 0.0f, 0.0f, "cleared depth 0 is very far"}};
    for (const Case& c : cases) {
        engine_render::Params p = params();
        p.ghost = c.ghost;
        p.dominant = c.dominant;
        const float d = c.disparity > 1e8f ? 0.0f : p.near * (1.0f / p.fixation + c.disparity / (p.sep * p.f_px));
        fill_depth(renderer->main_depth, d);
        fill_depth(renderer->right_depth, d);
        const auto px = compose(p);
        const Rgba want = rgba(composed(p, red, green, d));
        EXPECT_TRUE(rhi_test::near(at(px, 1, 2), want, 1)) << c.what << ": " << at(px, 1, 2) << " want " << want;
    }
    // The less fused of the two eyes decides: left at fixation, right far away.
    fill_depth(renderer->main_depth, 0.5f);
    fill_depth(renderer->right_depth, 0.7f);
    const auto px = compose(params());
    EXPECT_TRUE(rhi_test::near(at(px, 3, 3), rgba(composed(params(), red, green, 0.7f)), 1)) << at(px, 3, 3);
}

TEST_F(BinocularPipeline, AfterResizeTheBindGroupNamesTheNewTargets) {
    setup(4, 4);
    // The old targets hold blue and white and a far depth; the new ones red, green and the fixation depth.
    const TextureView old_left = renderer->eye_left, old_right = renderer->eye_right;
    const TextureView old_depth = renderer->main_depth, old_right_depth = renderer->right_depth;
    const BindGroup old_bind = renderer->binocular_bind;
    fill(old_left, {0, 0, 1, 1});
    fill(old_right, {1, 1, 1, 1});
    fill_depth(old_depth, 0.0f);
    fill_depth(old_right_depth, 0.0f);
    renderer->resize(gpu, 4, 4);
    EXPECT_FALSE(renderer->binocular_bind == old_bind);
    EXPECT_EQ(renderer->binocular_bind.label(), "binocular-bind");
    EXPECT_FALSE(renderer->eye_left == old_left);
    fill(renderer->eye_left, {1, 0, 0, 1});
    fill(renderer->eye_right, {0, 1, 0, 1});
    fill_depth(renderer->main_depth, 0.5f);
    fill_depth(renderer->right_depth, 0.5f);
    const auto px = compose(params());
    EXPECT_TRUE(rhi_test::near(at(px, 2, 1), rgba(glm::vec3(0.5f, 0.5f, 0.0f)), 1)) << at(px, 2, 1);
}

}  // namespace
}  // namespace resources_test
