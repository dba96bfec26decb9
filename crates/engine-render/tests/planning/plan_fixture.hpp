#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "engine_render/matrices.hpp"
#include "render_support.hpp"

namespace plan_test {

using engine_core::assets::MeshData;
using engine_core::assets::MeshId;
using engine_core::draw::MeshDraw;
using engine_core::draw::PointLight;
using engine_core::draw::RenderList;
using engine_core::draw::Sprite3D;
using engine_render::Batch;
using engine_render::FramePlan;
using engine_render::ShadowPassPlan;

// A clip volume that holds every test scene.
inline glm::mat4 wide_view() { return engine_render::orthographic(-1000, 1000, -1000, 1000, -1000, 1000); }

// Two sun cascades around the eye in the renderer's form (without the texel
// snap, which only moves them).
inline std::array<glm::mat4, 2> cascades_of(const RenderList& list) {
    const glm::vec3 q = engine_render::unit(list.light.dir);
    if (q == glm::vec3(0.0f)) return {glm::mat4(1.0f), glm::mat4(1.0f)};
    const glm::vec3 up = std::abs(q.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    const glm::vec3 e = list.camera.eye;
    std::array<glm::mat4, 2> out;
    const float extents[2] = {12.0f, 45.0f};
    for (int c = 0; c < 2; ++c) {
        const float h = extents[c];
        const glm::mat4 view = engine_render::look_at(e - q * 2.0f * h, e, up);
        out[c] = engine_render::orthographic(-h, h, -h, h, 0.1f, 4.0f * h) * view;
    }
    return out;
}

using render_test::at;

inline MeshDraw draw_of(MeshId mesh, glm::vec3 p) { return render_test::mesh_draw(mesh, at(p)); }

inline PointLight light_at(glm::vec3 p, float radius = 5.0f, float intensity = 1.0f) {
    PointLight l;
    l.pos = p;
    l.radius = radius;
    l.intensity = intensity;
    return l;
}

// A renderer with a unit cube and a 40-unit floor in its asset store.
class PlanTest : public render_test::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        make_renderer();
        cube = assets->create_mesh(MeshData::cube());
        floor = assets->create_mesh(MeshData::plane(40.0f));
    }

    // A new renderer on the same asset store: nothing cached.
    void fresh_renderer() {
        renderer.reset();
        renderer.emplace(gpu, surface, *assets);
    }

    // Plans `list` with its own lights (the first eight) and cascades.
    const FramePlan& plan(const RenderList& list, const glm::mat4& cull = wide_view()) {
        const std::size_t n = std::min(list.point_lights.size(), engine_render::max_point_lights);
        return renderer->plan_mesh_passes(*assets, list, cull, cascades_of(list),
                                          std::span(list.point_lights.data(), n));
    }

    // The models of a batch's instances.
    std::vector<glm::mat4> models(const Batch& b) const {
        std::vector<glm::mat4> out;
        for (std::uint32_t k = b.first; k < b.first + b.count; ++k) out.push_back(renderer->plan.instances.at(k).model);
        return out;
    }

    MeshId cube = 0;
    MeshId floor = 0;
};

}  // namespace plan_test
