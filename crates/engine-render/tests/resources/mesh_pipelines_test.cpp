// The mesh and shadow pipelines drawn with the renderer's objects: sun
// lighting and cascades, point lights with masks and cube-face shadows,
// emissive with fog, cutout, back faces, and the two depth biases.

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "pipeline_fixture.hpp"

namespace resources_test {
namespace {

using engine_core::draw::PointLight;
using engine_core::draw::RenderList;

using MeshPipelines = PipelineTest;

// lit = ambient + diff (1 - ambient) shadow; rgb = base lit sun.
glm::vec3 sun_lit(glm::vec3 base, glm::vec3 sun, float ambient, float diff, float shadow) {
    return base * (ambient + diff * (1.0f - ambient) * shadow) * sun;
}

TEST_F(MeshPipelines, AmbientPlusDiffuseSunAndBackFacesFlipTheirNormal) {
    setup(32, 16);
    RenderList list;
    list.light.dir = {0.6f, 0.0f, -0.8f};  // y = 0: no sun shadow is sampled
    list.light.color = {1.0f, 0.8f, 0.6f, 1.0f};
    list.light.ambient = 0.25f;
    upload_globals(globals(list, glm::mat4(1.0f)));
    const auto front = unit_quad(false), back = unit_quad(true);
    const glm::vec4 base(0.5f, 1.0f, 0.8f, 1.0f);
    // Left half drawn front-facing, right half back-facing (its vertex normal +z turns to -z).
    auto half = [](float cx) { return glm::translate(glm::mat4(1.0f), {cx, 0.0f, 0.5f}) * glm::scale(glm::mat4(1.0f), {0.5f, 1.0f, 1.0f}); };
    upload_instances({instance(half(-0.5f), base), instance(half(0.5f), base), instance(half(-0.5f), {0, 0, 1, 1})});
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder);
    draw_mesh(pass, renderer->mesh_pipeline, front, 0);
    draw_mesh(pass, renderer->mesh_cutout_pipeline, back, 1);
    // The opaque pipeline culls back faces: this blue quad never shows.
    draw_mesh(pass, renderer->mesh_pipeline, back, 2);
    pass.end();
    const auto px = finish(encoder);
    const glm::vec3 l = -glm::normalize(list.light.dir);
    const float diff_front = std::max(glm::dot(glm::vec3(0, 0, 1), l), 0.0f);  // 0.8
    const float diff_back = std::max(glm::dot(glm::vec3(0, 0, -1), l), 0.0f);  // 0
    const Rgba want_front = rgba(sun_lit(base, list.light.color, 0.25f, diff_front, 1.0f));
    const Rgba want_back = rgba(sun_lit(base, list.light.color, 0.25f, diff_back, 1.0f));
    EXPECT_TRUE(rhi_test::near(at(px, 4, 8), want_front, 1)) << at(px, 4, 8) << " want " << want_front;
    EXPECT_TRUE(rhi_test::near(at(px, 12, 3), want_front, 1)) << at(px, 12, 3);
    EXPECT_TRUE(rhi_test::near(at(px, 20, 8), want_back, 1)) << at(px, 20, 8) << " want " << want_back;
    EXPECT_TRUE(rhi_test::near(at(px, 28, 12), want_back, 1)) << at(px, 28, 12);
}

// The ground plane y = 0 seen from above: ndc.x = x / 4, ndc.y = -z / 4
// (with a zoom and centre for close-ups).
glm::mat4 top_view(float cx = 0.0f, float half = 4.0f) {
    return rows({1 / half, 0, 0, -cx / half}, {0, 0, -1 / half, 0}, {0, 0.01f, 0, 0.5f}, {0, 0, 0, 1});
}
// A sun cascade looking straight down over x, z in [-h, h], depth (10 - y) / 20.
glm::mat4 cascade(float h) { return rows({1 / h, 0, 0, 0}, {0, 0, -1 / h, 0}, {0, -0.05f, 0, 0.5f}, {0, 0, 0, 1}); }
// Local unit quad -> horizontal rectangle [x0, x1] x [z0, z1] at height y, facing up.
glm::mat4 flat(float x0, float x1, float z0, float z1, float y) {
    return glm::mat4(glm::vec4((x1 - x0) / 2, 0, 0, 0), glm::vec4(0, 0, -(z1 - z0) / 2, 0), glm::vec4(0, 1, 0, 0),
                     glm::vec4((x0 + x1) / 2, y, (z0 + z1) / 2, 1));
}

TEST_F(MeshPipelines, SunCascadesShadowWhatTheirPassesRenderedAndFallThroughAtTheBorder) {
    setup(64, 5);  // row 2 is the line z = 0
    RenderList list;
    list.light.dir = {0.0f, -1.0f, 0.0f};
    list.light.color = {1.0f, 1.0f, 1.0f, 1.0f};
    list.light.ambient = 0.2f;
    const std::array<glm::mat4, 2> cascades = {cascade(2.0f), cascade(3.0f)};
    const auto q = unit_quad();
    upload_instances({instance(flat(-4, 4, -4, 4, 0)),         // 0 ground
                      instance(flat(-1, 1, -1, 1, 1)),         // 1 caster in cascade 0
                      instance(flat(1.9f, 2.5f, -1, 1, 1)),    // 2 caster at cascade 0's border
                      instance(flat(2.2f, 4.0f, -1, 1, 1))});  // 3 caster in cascade 1, past its edge
    set_shadow_camera(0, cascades[0]);
    set_shadow_camera(1, cascades[1]);
    // Cascade 0 gets both of its casters; the second pass loads what the first wrote.
    {
        auto encoder = device().create_command_encoder();
        auto pass = encoder.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                                   .view = renderer->sun_shadow_layers[0], .depth_clear_value = 1.0f}});
        const auto& m = *assets->meshes[q];
        pass.set_pipeline(renderer->shadow_pipeline);
        pass.set_bind_group(0, renderer->shadow_camera_bind, {0u});
        pass.set_vertex_buffer(0, m.vertex_buffer);
        pass.set_vertex_buffer(1, renderer->mesh_instances.buffer);
        pass.set_index_buffer(m.index_buffer, IndexFormat::Uint32);
        pass.draw_indexed(m.index_count, 2, 0, 0, 1);
        pass.end();
        submit(encoder);
    }
    shadow_pass(renderer->sun_shadow_layers[1], 1, q, 3);

    auto draw_ground = [&](const glm::mat4& view) {
        upload_globals(globals(list, view, {}, {}, cascades));
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder);
        draw_mesh(pass, renderer->mesh_pipeline, q, 0);
        pass.end();
        return finish(encoder);
    };
    const Rgba lit = rgba(sun_lit(glm::vec3(1), glm::vec3(1), 0.2f, 1.0f, 1.0f));
    const Rgba dark = rgba(sun_lit(glm::vec3(1), glm::vec3(1), 0.2f, 1.0f, 0.0f));
    struct Case {
        float x;
        bool shadowed;
        const char* why;
    };
    auto check = [&](const std::vector<std::uint8_t>& px, float cx, float half, const Case& c) {
        // The pixel whose centre is nearest to world x on the row through z = 0.
        const float ndc = (c.x - cx) / half;
        const auto col = static_cast<std::uint32_t>(std::floor((ndc + 1.0f) * 0.5f * float(width)));
        const Rgba want = c.shadowed ? dark : lit;
        EXPECT_TRUE(rhi_test::near(at(px, col, 2), want, 1)) << c.why << " (x " << c.x << "): " << at(px, col, 2);
    };
    const auto wide = draw_ground(top_view());
    for (const Case& c : {Case{0.0f, true, "under the caster, cascade 0"}, Case{1.5f, false, "cascade 0, open sky"},
                          Case{2.6f, true, "outside cascade 0, caster in cascade 1"},
                          Case{3.6f, false, "outside both cascades, though cascade 1's edge is dark"}})
        check(wide, 0.0f, 4.0f, c);
    // Close-up of cascade 0's border at x = 1.96 (uv 0.99).
    const auto border = draw_ground(top_view(1.96f, 0.08f));
    for (const Case& c : {Case{1.93f, true, "uv 0.9825, inside cascade 0"},
                          Case{1.99f, false, "uv 0.9975, falls through to cascade 1"}})
        check(border, 1.96f, 0.08f, c);
}

TEST_F(MeshPipelines, ShadowLayersNeverRenderedReadAsLit) {
    setup(8, 8);
    RenderList list;
    list.light.dir = {0.0f, -1.0f, 0.0f};
    list.light.ambient = 0.0f;
    PointLight light;
    light.pos = {0.0f, 1.0f, 0.0f};
    light.radius = 4.0f;
    light.intensity = 1.0f;
    light.color = {1, 1, 1, 1};
    // Cascade 0 covers the ground and light 0 owns shadow slot 0, yet no shadow pass ran.
    upload_globals(globals(list, top_view(), {light}, {}, {cascade(4.0f), cascade(8.0f)}));
    upload_instances({instance(flat(-4, 4, -4, 4, 0), {0.5f, 0.5f, 0.5f, 1.0f})});
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder);
    draw_mesh(pass, renderer->mesh_pipeline, unit_quad(), 0);
    pass.end();
    const auto px = finish(encoder);
    // Pixel (4, 4): world (0.5, 0, -0.5).
    const glm::vec3 p(0.5f, 0.0f, -0.5f);
    const float pd = glm::distance(p, light.pos);
    const float ndl = (light.pos.y - p.y) / pd;
    const float atten = 1.0f - pd / light.radius;
    const Rgba want = rgba(glm::vec3(0.5f) * 1.0f + glm::vec3(0.5f) * ndl * atten * atten);
    EXPECT_TRUE(rhi_test::near(at(px, 4, 4), want, 1)) << at(px, 4, 4) << " want " << want;
}

PointLight point(glm::vec3 pos, float radius, glm::vec3 color, float intensity) {
    PointLight l;
    l.pos = pos;
    l.radius = radius;
    l.color = glm::vec4(color, 1.0f);
    l.intensity = intensity;
    return l;
}

TEST_F(MeshPipelines, PointLightsAttenuateAndRespectInstanceMasks) {
    setup(64, 16);
    RenderList list;
    list.light.dir = {0.0f, 0.0f, 0.0f};  // no sun: diff = 0
    list.light.ambient = 0.0f;
    const std::vector<PointLight> lights = {point({-0.5f, 0.0f, 1.0f}, 2.0f, {1.0f, 0.5f, 0.25f}, 1.0f),
                                            point({0.5f, 0.0f, 1.0f}, 1.5f, {0.25f, 0.5f, 1.0f}, 2.0f)};
    upload_globals(globals(list, glm::mat4(1.0f), lights));
    // Four strips of the plane z = 0.5 with masks 1, 2, 3 and 0.
    const float masks[4] = {1, 2, 3, 0};
    std::vector<MeshInstance> strips;
    for (int i = 0; i < 4; ++i) {
        const glm::mat4 m = glm::translate(glm::mat4(1.0f), {-0.75f + 0.5f * float(i), 0.0f, 0.5f}) *
                            glm::scale(glm::mat4(1.0f), {0.25f, 1.0f, 1.0f});
        strips.push_back(instance(m, glm::vec4(1.0f), {0, 0, 0, masks[i]}));
    }
    upload_instances(strips);
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder);
    draw_mesh(pass, renderer->mesh_pipeline, unit_quad(), 0, 4);
    pass.end();
    const auto px = finish(encoder);
    for (std::uint32_t x = 2; x < 64; x += 5) {
        for (std::uint32_t y : {3u, 8u}) {
            const glm::vec2 ndc = ndc_of(x, y, 64, 16);
            const glm::vec3 p(ndc, 0.5f);
            const auto mask = static_cast<unsigned>(masks[x / 16]);
            glm::vec3 rgb(0.0f);
            for (unsigned i = 0; i < lights.size(); ++i) {
                if (((mask >> i) & 1u) == 0) continue;
                const glm::vec3 to_light = lights[i].pos - p;
                const float pd = glm::length(to_light);
                if (pd >= lights[i].radius) continue;
                const float ndl = to_light.z / pd;
                const float atten = 1.0f - pd / lights[i].radius;
                rgb += ndl * atten * atten * lights[i].intensity * glm::vec3(lights[i].color);
            }
            const Rgba want = rgba(rgb);
            EXPECT_TRUE(rhi_test::near(at(px, x, y), want, 1))
                << "x " << x << " y " << y << " mask " << mask << ": " << at(px, x, y) << " want " << want;
        }
    }
}

TEST_F(MeshPipelines, PointShadowPicksTheCubeFaceWithTheTieRules) {
    setup(1, 1);  // the pixel centre is the quad's centre
    RenderList list;
    list.light.dir = {0.0f, 0.0f, 0.0f};
    list.light.ambient = 0.0f;
    const PointLight light = point({0.0f, 0.0f, 0.0f}, 10.0f, {1.0f, 1.0f, 1.0f}, 1.0f);
    struct Case {
        glm::vec3 v;  // p + n 0.05 - light position at the shaded point
        int face;
        glm::vec3 e1, e2;  // the surface's own plane
    };
    // For (1, 1, 0.5) the plane holds x = y exactly, so |v.x| = |v.y| is a true tie.
    const glm::vec3 diag = glm::vec3(1, 1, 0) * 0.001f, depthwise(0.0f, 0.0f, 0.001f);
    const Case cases[] = {{{1.0f, 1.0f, 0.5f}, 0, diag, depthwise},
                          {{0.0f, 0.0f, -2.0f}, 5, {0.001f, 0, 0}, {0, 0.001f, 0}},
                          {{-1.0f, 0.5f, 1.0f}, 1, {0, 0.001f, 0}, {0, 0, 0.001f}},
                          {{0.25f, -0.5f, 0.5f}, 3, {0.001f, 0, 0}, {0, 0, 0.001f}}};
    for (const Case& c : cases) {
        // The vertex normal faces the light, so ndl = 1.
        const glm::vec3 n = -glm::normalize(c.v);
        const glm::vec3 p = light.pos + c.v - n * 0.05f;
        const auto mesh = quad(p, c.e1, c.e2, n);
        upload_globals(globals(list, facing_view(p, c.e1, c.e2), {light}));
        upload_instances({instance(glm::mat4(1.0f))});
        const float pd = glm::length(c.v) + 0.05f;
        const float atten = 1.0f - pd / light.radius;
        const Rgba lit = rgba(glm::vec3(atten * atten));
        for (int dark_face = 0; dark_face < 6; ++dark_face) {
            for (int f = 0; f < 6; ++f) clear_layer(renderer->point_shadow_layers[f], f == dark_face ? 0.0f : 1.0f);
            auto encoder = device().create_command_encoder();
            auto pass = scene_pass(encoder);
            // Drawn with the cutout pipeline, which keeps both windings.
            draw_mesh(pass, renderer->mesh_cutout_pipeline, mesh, 0);
            pass.end();
            const auto px = finish(encoder);
            const Rgba want = dark_face == c.face ? Rgba{0, 0, 0, 255} : lit;
            EXPECT_TRUE(rhi_test::near(at(px, 0, 0), want, 1))
                << "v (" << c.v.x << ", " << c.v.y << ", " << c.v.z << ") with face " << dark_face
                << " dark: " << at(px, 0, 0) << " want " << want;
        }
    }
}

TEST_F(MeshPipelines, EmissiveIgnoresLightingButNotFog) {
    setup(1, 1);
    RenderList list;
    list.light.dir = {0.0f, 0.0f, -1.0f};
    list.light.ambient = 0.1f;
    list.fog.color = {0.2f, 0.4f, 0.6f, 1.0f};
    engine_render::CameraRecord camera;
    camera.eye = {0.0f, 0.0f, 10.0f};
    camera.target = {0.0f, 0.0f, 0.0f};
    const glm::vec3 e1(0.001f, 0, 0), e2(0, 0.001f, 0);
    const auto mesh = quad({0, 0, 0}, e1, e2, {0, 0, 1});
    const glm::vec4 base(1.0f, 0.5f, 0.0f, 1.0f);
    upload_instances({instance(glm::mat4(1.0f), base, {1, 0, 0, 255})});
    for (float density : {0.1f, 0.0f}) {
        list.fog.density = density;
        upload_globals(globals(list, facing_view({0, 0, 0}, e1, e2), {}, camera));
        auto encoder = device().create_command_encoder();
        auto pass = scene_pass(encoder);
        draw_mesh(pass, renderer->mesh_pipeline, mesh, 0);
        pass.end();
        const auto px = finish(encoder);
        const float f = std::exp(-density * 10.0f);
        const Rgba want = rgba(glm::vec3(list.fog.color) * (1.0f - f) + glm::vec3(base) * f);
        EXPECT_TRUE(rhi_test::near(at(px, 0, 0), want, 1)) << "density " << density << ": " << at(px, 0, 0)
                                                           << " want " << want;
    }
}

TEST_F(MeshPipelines, CutoutDiscardsBelowHalfAlpha) {
    setup(4, 1);
    RenderList list;
    upload_globals(globals(list, glm::mat4(1.0f)));
    auto strip = [](float cx) {
        return glm::translate(glm::mat4(1.0f), {cx, 0.0f, 0.5f}) * glm::scale(glm::mat4(1.0f), {0.25f, 1.0f, 1.0f});
    };
    const glm::vec3 rgb(1.0f, 0.5f, 0.25f);
    // Emissive, so the colour is the base colour; columns: cutout 0.49, cutout 0.5, opaque 0.49, cutout 1.
    upload_instances({instance(strip(-0.75f), {rgb, 0.49f}, {1, 1, 0, 255}),
                      instance(strip(-0.25f), {rgb, 0.5f}, {1, 1, 0, 255}),
                      instance(strip(0.25f), {rgb, 0.49f}, {1, 0, 0, 255}),
                      instance(strip(0.75f), {rgb, 1.0f}, {1, 1, 0, 255})});
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder, {0, 0, 1, 1});
    const auto q = unit_quad();
    draw_mesh(pass, renderer->mesh_cutout_pipeline, q, 0, 2);
    draw_mesh(pass, renderer->mesh_pipeline, q, 2);
    draw_mesh(pass, renderer->mesh_cutout_pipeline, q, 3);
    pass.end();
    const auto px = finish(encoder);
    EXPECT_EQ(at(px, 0, 0), (Rgba{0, 0, 255, 255})) << "alpha 0.49 is discarded";
    EXPECT_EQ(at(px, 1, 0), rgba(rgb, 0.5f)) << "alpha 0.5 is kept";
    EXPECT_EQ(at(px, 2, 0), rgba(rgb, 0.49f)) << "without the cutout flag alpha does not matter";
    EXPECT_EQ(at(px, 3, 0), rgba(rgb, 1.0f));
}

TEST_F(MeshPipelines, NormalUpShadesWithTheUpNormal) {
    setup(2, 1);
    RenderList list;
    list.light.dir = {0.0f, -1.0f, 0.0f};  // straight down: only an up normal is lit
    list.light.ambient = 0.25f;
    // No cascade covers the quad (both map it far outside), so the sun is not shadowed.
    const glm::mat4 away = glm::translate(glm::mat4(1.0f), {100.0f, 0.0f, 0.0f});
    upload_globals(globals(list, glm::mat4(1.0f), {}, {}, {away, away}));
    auto strip = [](float cx) {
        return glm::translate(glm::mat4(1.0f), {cx, 0.0f, 0.5f}) * glm::scale(glm::mat4(1.0f), {0.5f, 1.0f, 1.0f});
    };
    upload_instances({instance(strip(-0.5f), glm::vec4(1.0f), {0, 0, 1, 255}), instance(strip(0.5f))});
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder);
    draw_mesh(pass, renderer->mesh_pipeline, unit_quad(), 0, 2);
    pass.end();
    const auto px = finish(encoder);
    EXPECT_TRUE(rhi_test::near(at(px, 0, 0), rgba(glm::vec3(1.0f)), 1)) << at(px, 0, 0);
    EXPECT_TRUE(rhi_test::near(at(px, 1, 0), rgba(glm::vec3(0.25f)), 1)) << at(px, 1, 0);
}

TEST_F(MeshPipelines, DecalBiasPullsTowardsTheCameraAndBlendingMixes) {
    setup(3, 1);
    RenderList list;
    upload_globals(globals(list, glm::mat4(1.0f)));
    auto third = [](float cx, float z) {
        return glm::translate(glm::mat4(1.0f), {cx, 0.0f, z}) * glm::scale(glm::mat4(1.0f), {1.0f / 3.0f, 1.0f, 1.0f});
    };
    const glm::vec4 grey(0.5f, 0.5f, 0.5f, 1.0f);
    const glm::vec4 emissive(1, 0, 0, 255);
    upload_instances({instance(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, 0.5f}), grey, emissive),
                      // Columns 0 and 1 lie exactly in the grey plane; column 2 is nearer (greater depth).
                      instance(third(-2.0f / 3.0f, 0.5f), {1, 0, 0, 1}, emissive),
                      instance(third(0.0f, 0.5f), {1, 0, 0, 1}, emissive),
                      instance(third(2.0f / 3.0f, 0.6f), {1, 0, 0, 0.5f}, emissive)});
    auto encoder = device().create_command_encoder();
    auto pass = scene_pass(encoder);
    const auto q = unit_quad();
    draw_mesh(pass, renderer->mesh_pipeline, q, 0);  // writes depth 0.5
    draw_mesh(pass, renderer->mesh_decal_pipeline, q, 1);
    draw_mesh(pass, renderer->mesh_blend_pipeline, q, 2, 2);
    pass.end();
    const auto px = finish(encoder);
    EXPECT_EQ(at(px, 0, 0), (Rgba{255, 0, 0, 255})) << "the decal's bias passes the greater test";
    EXPECT_EQ(at(px, 1, 0), (Rgba{128, 128, 128, 255})) << "an unbiased coplanar surface does not";
    // Alpha blending: red x 0.5 + grey x 0.5; alpha 0.5 + 1 x 0.5.
    EXPECT_TRUE(rhi_test::near(at(px, 2, 0), rgba(glm::vec3(1, 0, 0) * 0.5f + glm::vec3(grey) * 0.5f, 1.0f), 1))
        << at(px, 2, 0);
}

// Reads back one layer of a shadow map through a small probe pass: red when
// the stored depth is above `lo`, green when below `hi`.
const char* const kDepthProbe = R"(
struct Probe { layer: i32, lo: f32, hi: f32, pad: f32 }
@group(0) @binding(0) var<uniform> probe: Probe;
@group(0) @binding(1) var maps: texture_depth_2d_array;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let c = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(c[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let d = textureLoad(maps, vec2<i32>(p.xy), probe.layer, 0);
  return vec4f(select(0.0, 1.0, d > probe.lo), select(0.0, 1.0, d < probe.hi), 0.0, 1.0);
}
)";

class ShadowPipelines : public PipelineTest {
protected:
    // Probes layer `layer` of "sun-shadow" over its left 2048 x 1 row band, sampled at 8 columns.
    std::vector<Rgba> probe_row(std::uint32_t layer, float lo, float hi, std::uint32_t y) {
        const Texture maps = renderer->sun_shadow_layers[0].texture();
        const ShaderModule m = device().create_shader_module({.label = "depth-probe", .code = kDepthProbe});
        const auto bgl = device().create_bind_group_layout(
            {.label = "probe-bgl",
             .entries = {{0, ShaderStages::Fragment, BufferBindingLayout{}},
                         {1, ShaderStages::Fragment,
                          TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                               .view_dimension = TextureViewDimension::D2Array}}}});
        struct {
            std::int32_t layer;
            float lo, hi, pad;
        } params{std::int32_t(layer), lo, hi, 0.0f};
        const Buffer ubo = device().create_buffer_init(
            {.label = "probe", .contents = bytes_of(params), .usage = BufferUsages::Uniform});
        const BindGroup bg = device().create_bind_group(
            {.label = "probe-bind",
             .layout = bgl,
             .entries = {{0, ubo.as_entire_binding()},
                         {1, maps.create_view({.dimension = TextureViewDimension::D2Array})}}});
        const RenderPipeline p = device().create_render_pipeline(
            {.label = "probe",
             .layout = device().create_pipeline_layout({.label = "probe-layout", .bind_group_layouts = {bgl}}),
             .vertex = {.module = m, .entry_point = "vs"},
             .fragment = FragmentState{.module = m, .entry_point = "fs",
                                       .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}}});
        const Texture out = make_target(2048, 2048);
        auto encoder = device().create_command_encoder();
        auto pass = encoder.begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{.view = out.create_view()}}});
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        pass.draw(3, 1);
        pass.end();
        submit(encoder);
        const auto texels = read_texture(out);
        std::vector<Rgba> row;
        for (std::uint32_t i = 0; i < 8; ++i) row.push_back(rhi_test::texel(texels, 2048, 128 + 256 * i, y));
        return row;
    }
};

TEST_F(ShadowPipelines, BiasPushesCastersAwayFromTheLightAndCutoutKeepsTheSilhouette) {
    setup(4, 4);
    // Identity shadow camera: a quad at z = 0.5 writes depth 0.5 plus the bias.
    set_shadow_camera(0, glm::mat4(1.0f));
    set_shadow_camera(1, glm::mat4(1.0f));
    // Texture: left half alpha 0, right half opaque (nearest sampling).
    std::vector<std::uint8_t> texels = {255, 255, 255, 0, 255, 255, 255, 255};
    const auto half_alpha = assets->make_texture_sampled(2, 1, texels, assets->nearest_sampler);
    upload_instances({instance(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, 0.5f}))});
    const auto q = unit_quad();
    shadow_pass(renderer->sun_shadow_layers[0], 0, q, 0);
    shadow_pass(renderer->sun_shadow_layers[1], 1, q, 0, true, &half_alpha.bind_group);
    // Layer 0: every texel above 0.5 (moved away from the light) but by far less than 1e-3.
    for (const Rgba& c : probe_row(0, 0.5f, 0.5f + 1e-3f, 1024)) EXPECT_EQ(c, (Rgba{255, 255, 0, 255}));
    // Layer 1: the cut-out half keeps the cleared 1.0, the opaque half holds the biased caster.
    const auto row = probe_row(1, 0.5f, 0.5f + 1e-3f, 1024);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(row[i], i < 4 ? (Rgba{255, 0, 0, 255}) : (Rgba{255, 255, 0, 255})) << "column " << i;
}

// A cutout caster keeps a texel exactly when its alpha is at least one half:
// of the alphas 0, 127, 128 and 255, the first two (0 and 0.498) are cut out.
TEST_F(ShadowPipelines, CutoutCastersKeepTheTexelsOfAlphaFromOneHalfUp) {
    setup(4, 4);
    set_shadow_camera(0, glm::mat4(1.0f));
    const std::uint8_t alphas[4] = {0, 127, 128, 255};
    std::vector<std::uint8_t> texels;
    for (std::uint8_t a : alphas) texels.insert(texels.end(), {255, 255, 255, a});
    const auto tex = assets->make_texture_sampled(4, 1, texels, assets->nearest_sampler);
    upload_instances({instance(glm::translate(glm::mat4(1.0f), {0.0f, 0.0f, 0.5f}))});
    shadow_pass(renderer->sun_shadow_layers[0], 0, unit_quad(), 0, true, &tex.bind_group);
    // The quad covers the layer, one texture texel per quarter; two samples per quarter.
    const auto row = probe_row(0, 0.5f, 0.5f + 1e-3f, 1024);
    for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t a = alphas[i / 2];
        const bool kept = float(a) / 255.0f >= 0.5f;
        EXPECT_EQ(row[i], kept ? (Rgba{255, 255, 0, 255}) : (Rgba{255, 0, 0, 255}))
            << "alpha " << int(a) << (kept ? " casts" : " is cut out");
    }
}

}  // namespace
}  // namespace resources_test
