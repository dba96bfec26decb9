// Shadows in whole frames drawn by Renderer::draw and read back: where the
// sun's and a point light's shadows fall, and which layers later frames
// re-render.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "engine_render/matrices.hpp"
#include "plan_fixture.hpp"

using namespace plan_test;
using rhi_test::Rgba;

namespace {

constexpr std::uint32_t kSize = 96;

// The pixel (column, row from the top) that a world point lands on through
// the list's scene camera.
glm::ivec2 scene_pixel(const engine_core::draw::Camera3D& cam, glm::vec3 p) {
    const glm::mat4 vp = engine_render::perspective_reversed(cam.fovy, 1.0f, cam.near) *
                         engine_render::look_at(cam.eye, cam.target, cam.up);
    const glm::vec4 c = vp * glm::vec4(p, 1.0f);
    const float x = c.x / c.w;
    const float y = c.y / c.w;
    return {int(std::floor((x + 1.0f) * 0.5f * kSize)), int(std::floor((1.0f - y) * 0.5f * kSize))};
}

int grey(float v) { return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

class ShadowRender : public PlanTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        make_renderer(kSize, kSize);
        cube = assets->create_mesh(MeshData::cube());
        floor = assets->create_mesh(MeshData::plane(40.0f));
    }

    // The red channel at a world point (the scenes are grey).
    int red_at(const std::vector<std::uint8_t>& texels, const RenderList& list, glm::vec3 p) {
        const glm::ivec2 px = scene_pixel(list.camera, p);
        EXPECT_TRUE(px.x >= 0 && px.y >= 0 && px.x < int(kSize) && px.y < int(kSize)) << px.x << ", " << px.y;
        const Rgba c = pixel(texels, std::uint32_t(std::clamp(px.x, 0, int(kSize) - 1)),
                             std::uint32_t(std::clamp(px.y, 0, int(kSize) - 1)));
        EXPECT_EQ(c.r, c.g);
        return c.r;
    }
};

TEST_F(ShadowRender, CubeOnAFloorShadowsWhereTheSunSays) {
    // Sun from the upper left (travelling +x, -y): the unit cube standing on
    // the floor at the origin shades the floor for x in 0.5..1.5, |z| < 0.5.
    const glm::vec3 dir = glm::normalize(glm::vec3(1.0f, -1.0f, 0.0f));
    const float diff = glm::dot(glm::vec3(0, 1, 0), -dir);
    const float ambient = 0.15f;
    const int lit = grey(ambient + diff * (1.0f - ambient));
    const int dark = grey(ambient);
    struct Case {
        const char* name;
        float height;  // of the eye above the floor
    };
    // Seen from 6 units the floor point lies in cascade 0 (half-extent 12);
    // from 30 units it lies about 21 units off the eye across the light: cascade 1.
    for (const Case c : {Case{"near cascade", 6.0f}, Case{"far cascade", 30.0f}}) {
        RenderList list;
        list.light.dir = dir;
        list.light.ambient = ambient;
        list.camera.eye = {1.5f, c.height, 0.0f};
        list.camera.target = {1.5f, 0.0f, 0.0f};
        list.camera.up = {0.0f, 0.0f, -1.0f};
        list.camera.fovy = 2.0f * std::atan(2.5f / c.height);
        list.meshes.push_back(draw_of(floor, {0, 0, 0}));
        list.meshes.push_back(draw_of(cube, {0, 0.5f, 0}));
        const auto texels = draw_frame(list);
        EXPECT_NEAR(red_at(texels, list, {1.0f, 0.0f, 0.0f}), dark, 3) << c.name << ": in the shadow";
        EXPECT_NEAR(red_at(texels, list, {1.4f, 0.0f, 0.3f}), dark, 3) << c.name << ": in the shadow";
        EXPECT_NEAR(red_at(texels, list, {2.2f, 0.0f, 0.0f}), lit, 3) << c.name << ": beyond the shadow";
        EXPECT_NEAR(red_at(texels, list, {1.0f, 0.0f, 1.0f}), lit, 3) << c.name << ": beside the shadow";
        EXPECT_NEAR(red_at(texels, list, {-0.8f, 0.0f, 0.0f}), lit, 3) << c.name << ": on the sun's side";
    }
}

TEST_F(ShadowRender, PointLightShadowsOnEachCubeFace) {
    // A wall 3 units from the light across each face's forward axis, a small
    // cube half-way: the wall's centre is dark, a point 1 unit aside is lit
    // by the light's falloff.
    const glm::vec3 light{0.0f, 5.0f, 0.0f};
    const float radius = 10.0f;
    const float pd = std::sqrt(10.0f);
    const float atten = 1.0f - pd / radius;
    const int lit = grey((3.0f / pd) * atten * atten);
    for (std::uint32_t f = 0; f < 6; ++f) {
        const engine_render::FaceAxes& a = engine_render::point_face_axes[f];
        RenderList list;
        list.light.color = {0, 0, 0, 1};  // no sun light at all
        list.light.ambient = 0.0f;
        list.clear_color = {0, 0, 0, 1};
        list.point_lights = {light_at(light, radius)};
        MeshDraw wall;
        wall.mesh = floor;  // the plane faces local +y: turn it towards the light
        wall.model = glm::mat4(glm::vec4(a.right, 0), glm::vec4(-a.forward, 0),
                               glm::vec4(glm::cross(a.right, -a.forward), 0), glm::vec4(light + 3.0f * a.forward, 1));
        MeshDraw caster = draw_of(cube, light + 1.5f * a.forward);
        caster.model = glm::scale(caster.model, glm::vec3(0.4f));
        list.meshes = {wall, caster};
        const glm::vec3 centre = light + 3.0f * a.forward;
        list.camera.eye = light + 2.0f * a.forward + 2.0f * a.right;
        list.camera.target = centre;
        list.camera.up = a.up;
        list.camera.fovy = 1.2f;
        const auto texels = draw_frame(list);
        EXPECT_NEAR(red_at(texels, list, centre), 0, 2) << "face " << f << ": in the shadow";
        EXPECT_NEAR(red_at(texels, list, centre + a.up), lit, 3) << "face " << f << ": beside the shadow";
        EXPECT_NEAR(red_at(texels, list, centre - a.up), lit, 3) << "face " << f << ": beside the shadow";
    }
}

TEST_F(ShadowRender, OnlyChangedLayersAreRendered) {
    RenderList list;
    list.meshes.push_back(draw_of(floor, {0, 0, 0}));
    list.meshes.push_back(draw_of(cube, {0, 0.5f, 0}));
    list.point_lights = {light_at({2, 3, 0})};
    struct Step {
        const char* name;
        void (*change)(RenderList&);
        std::uint32_t passes;
    };
    const Step steps[] = {
        {"first frame: both cascades and six faces", [](RenderList&) {}, 8},
        {"static scene", [](RenderList&) {}, 0},
        {"camera turned, eye in place", [](RenderList& l) { l.camera.target = {1, 0, -1}; }, 0},
        {"eye moved: the cascades follow it", [](RenderList& l) { l.camera.eye.x += 0.5f; }, 2},
        {"static again", [](RenderList&) {}, 0},
        {"cube moved", [](RenderList& l) { l.meshes[1].model[3].x = 0.25f; }, 8},
    };
    for (const Step& s : steps) {
        s.change(list);
        draw_frame(list);
        EXPECT_EQ(renderer->stats.shadow_passes, s.passes) << s.name;
    }
}

}  // namespace
