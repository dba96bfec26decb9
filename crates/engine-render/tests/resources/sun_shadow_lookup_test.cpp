// Where the mesh shader looks up the sun shadow of a shaded point: how far
// it moves the point along its normal first, and which cascade takes it near
// the cascades' borders. One floor point is shaded per case, into a 1 x 1
// target whose pixel centre is that point, over shadow layers cleared to a
// known depth, so that only the lookup decides between light and shadow.

#include <cmath>

#include "pipeline_fixture.hpp"

namespace resources_test {
namespace {

using engine_core::draw::RenderList;

class SunShadowLookup : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        setup(1, 1);
    }

    // Shades the floor point q (normal up, white, not emissive) under the
    // list's sun with the given cascades and returns its pixel.
    Rgba shade_floor_point(glm::vec3 q, const RenderList& list, const std::array<glm::mat4, 2>& cascades) {
        const glm::vec3 e1(0.001f, 0.0f, 0.0f), e2(0.0f, 0.0f, -0.001f);  // e1 x e2 points up
        const auto mesh = quad(q, e1, e2, {0.0f, 1.0f, 0.0f});
        upload_globals(globals(list, facing_view(q, e1, e2), {}, {}, cascades));
        upload_instances({instance(glm::mat4(1.0f))});
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder);
        draw_mesh(pass, renderer->mesh_pipeline, mesh, 0);
        pass.end();
        return at(finish(encoder), 0, 0);
    }

    static RenderList sun(glm::vec3 dir, float ambient) {
        RenderList list;
        list.light.dir = dir;
        list.light.color = {1.0f, 1.0f, 1.0f, 1.0f};
        list.light.ambient = ambient;
        return list;
    }
    // ambient + diff (1 - ambient) shadow, on white under a white sun.
    static Rgba floor_colour(float ambient, float diff, bool shadowed) {
        return rgba(glm::vec3(ambient + diff * (1.0f - ambient) * (shadowed ? 0.0f : 1.0f)));
    }
};

// Half-extent of cascade 0 as the renderer uploads it; the shader's bias of
// 0.04 / (4 x 12) in depth is 0.04 world units for a cascade whose depth
// spans 4 x 12 units.
constexpr float kCascade0Extent = 12.0f;

// An orthographic sun cascade looking along the unit direction d: x and y
// over +-2 units around the origin, depth 0.5 + (p . d) / (4 x 12).
glm::mat4 cascade_along(glm::vec3 d, glm::vec3 side) {
    const glm::vec3 other = glm::cross(d, side);
    const float depth_scale = 1.0f / (4.0f * kCascade0Extent);
    return rows(glm::vec4(side / 2.0f, 0.0f), glm::vec4(other / 2.0f, 0.0f), glm::vec4(d * depth_scale, 0.5f),
                {0, 0, 0, 1});
}

// A cascade that covers nothing near the origin.
const glm::mat4 kNowhere = glm::translate(glm::mat4(1.0f), {100.0f, 0.0f, 0.0f});

// Before the lookup the point moves along its normal by 0.015 + 0.06 (1 - n.l),
// so along the light by that times n.l; with the 0.04 bias, a caster facing
// the sun at distance s from the point shadows it exactly when s exceeds
// (0.015 + 0.06 (1 - n.l)) n.l + 0.04. Casters a little nearer and a little
// farther than that, with the sun straight overhead and low over the floor.
TEST_F(SunShadowLookup, NormalOffsetGrowsWhereTheSunGrazesTheSurface) {
    const float ambient = 0.1f;
    for (float ndl : {1.0f, 0.2f}) {
        const glm::vec3 d(std::sqrt(1.0f - ndl * ndl), -ndl, 0.0f);  // n . (-d) = ndl for n = up
        const RenderList list = sun(d, ambient);
        const std::array<glm::mat4, 2> cascades = {cascade_along(d, {0.0f, 0.0f, 1.0f}), kNowhere};
        const float offset = 0.015f + 0.06f * (1.0f - ndl);
        const float reach = offset * ndl + 0.04f;
        for (float margin : {-0.003f, 0.003f}) {
            const float s = reach + margin;
            // The caster plane through q - d s, perpendicular to the light: the
            // whole layer holds its depth 0.5 + ((q - d s) . d) / 48 with q = 0.
            clear_layer(renderer->sun_shadow_layers[0], 0.5f - s / (4.0f * kCascade0Extent));
            const bool shadowed = margin > 0.0f;
            const Rgba got = shade_floor_point({0.0f, 0.0f, 0.0f}, list, cascades);
            const Rgba want = floor_colour(ambient, ndl, shadowed);
            EXPECT_TRUE(rhi_test::near(got, want, 1))
                << "n.l " << ndl << ", caster " << s << " away along the light (the lookup reaches " << reach
                << "): " << got << " want " << want << (shadowed ? " (shadowed)" : " (lit)");
        }
    }
}

// Cascade 0 takes a point only while both of its uv coordinates lie in
// [0.01, 0.99]; elsewhere the point falls through to cascade 1. Cascade 0's
// layer reads as shadow everywhere and cascade 1's as light, so each edge
// shows dark just inside and lit just outside.
TEST_F(SunShadowLookup, EachEdgeOfTheFirstCascadeHandsOverToTheSecond) {
    const float ambient = 0.2f;
    const RenderList list = sun({0.0f, -1.0f, 0.0f}, ambient);
    // Straight down over x, z in [-h, h]: uv = (0.5 + x / 2h, 0.5 + z / 2h).
    auto down = [](float h) { return rows({1 / h, 0, 0, 0}, {0, 0, -1 / h, 0}, {0, -0.05f, 0, 0.5f}, {0, 0, 0, 1}); };
    const float h0 = 2.0f;
    const std::array<glm::mat4, 2> cascades = {down(h0), down(2.0f * h0)};
    clear_layer(renderer->sun_shadow_layers[0], 0.0f);
    clear_layer(renderer->sun_shadow_layers[1], 1.0f);
    struct Case {
        glm::vec2 uv;  // in cascade 0
        bool inside;
    };
    const Case cases[] = {
        {{0.015f, 0.5f}, true},  {{0.005f, 0.5f}, false},  // low x edge
        {{0.985f, 0.5f}, true},  {{0.995f, 0.5f}, false},  // high x edge
        {{0.5f, 0.015f}, true},  {{0.5f, 0.005f}, false},  // low y edge
        {{0.5f, 0.985f}, true},  {{0.5f, 0.995f}, false},  // high y edge
    };
    for (const Case& c : cases) {
        const glm::vec3 q((c.uv.x - 0.5f) * 2.0f * h0, 0.0f, (c.uv.y - 0.5f) * 2.0f * h0);
        const Rgba got = shade_floor_point(q, list, cascades);
        const Rgba want = floor_colour(ambient, 1.0f, c.inside);
        EXPECT_TRUE(rhi_test::near(got, want, 1))
            << "uv (" << c.uv.x << ", " << c.uv.y << ") " << (c.inside ? "inside" : "outside")
            << " cascade 0: " << got << " want " << want;
    }
}

}  // namespace
}  // namespace resources_test
