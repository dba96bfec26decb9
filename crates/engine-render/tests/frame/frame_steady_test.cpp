// Steady frames: once the buffers have grown, drawing the same scene again
// creates no GPU object, allocates no device memory and no heap memory in
// the renderer's own work.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/assets.hpp"
#include "engine_core/testing/alloc_counter.hpp"
#include "render_support.hpp"

namespace {

using engine_core::draw::RenderList;

// `n` entries of every kind. With `spread` the entries differ in position,
// texture and kind (more draw calls as n grows); without it they all fall
// into the same few draw calls whatever n is.
RenderList busy_scene(engine_core::assets::MeshId cube, engine_core::assets::TextureId tex, int n, bool spread) {
    RenderList list;
    for (int i = 0; i < n; ++i) {
        const float x = spread ? float(i % 16) - 8.0f : 0.0f, z = spread ? -float(i / 16) : 0.0f;
        engine_core::draw::MeshDraw m;
        m.mesh = cube;
        m.model[3] = {x, 0.0f, z, 1.0f};
        m.texture = spread && i % 3 == 0 ? std::optional(tex) : std::nullopt;
        m.color.a = spread && i % 5 == 0 ? 0.5f : 1.0f;
        m.cutout = spread && i % 7 == 0;
        list.meshes.push_back(m);
        engine_core::draw::SpriteDraw s;
        s.pos = {x, z};
        s.texture = spread && i % 2 ? std::optional(tex) : std::nullopt;
        list.sprites.push_back(s);
        engine_core::draw::Particle p;
        p.pos = {x, 1.0f, z};
        p.additive = i % 2 == 0;
        list.particles.push_back(p);
        list.ui_rects.push_back({{1, 1, 1, 1}, {float(i), 2.0f, 3.0f, 4.0f}});
        list.texts.push_back({"steady 123", float(i), 10.0f, {1, 1, 1, 1}, 1.0f});
        if (i < 4) list.fires.push_back({{x, 0.0f, z - 2.0f}, 1.0f, 1.0f});
    }
    list.point_lights.push_back({});
    return list;
}

// A 64 x 64 renderer with a unit cube and a white texel in its store.
class SteadyFrames : public render_test::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        if (HasFatalFailure()) return;
        make_renderer(64, 64);
        cube = assets->create_mesh(engine_core::assets::MeshData::cube());
        const std::uint8_t px[4] = {255, 255, 255, 255};
        tex = assets->create_texture_rgba(1, 1, px);
    }
    void TearDown() override {
        view = {};
        RendererTest::TearDown();
    }
    void draw_only(const RenderList& list) {
        auto encoder = device().create_command_encoder();
        if (!view) view = target.create_view();
        {
            engine_core::testing::AllocationScope scope;
            renderer->draw(gpu, surface, *assets, list, view, encoder);
            last_allocations = scope.count();
        }
        submit(encoder);
        // As the presentation of a steady frame does: the GPU is done with the
        // previous frame before the next is recorded.
        device().poll(engine_rhi::Maintain::Wait);
    }
    engine_core::assets::MeshId cube = 0;
    engine_core::assets::TextureId tex = 0;
    std::size_t last_allocations = 0;
    engine_rhi::TextureView view;  // made once, like a window's view is outside the renderer
};

TEST_F(SteadyFrames, CreateNoGpuObjectsAndNoDeviceMemory) {
    for (bool two_eye : {false, true}) {
        SCOPED_TRACE(two_eye);
        RenderList list = busy_scene(cube, tex, 300, true);
        if (two_eye) list.binocular = {0.064f, 2.0f, 0.5f};
        for (int i = 0; i < 3; ++i) draw_only(list);  // growth, first uploads
        const engine_rhi::DeviceCounters before = device().counters();
        for (int i = 0; i < 5; ++i) draw_only(list);
        const engine_rhi::DeviceCounters after = device().counters();
        EXPECT_EQ(after.objects_created, before.objects_created);
        EXPECT_EQ(after.memory_allocations, before.memory_allocations);
        EXPECT_EQ(after.errors, before.errors);
    }
}

// The driver allocates host memory for every recorded GPU command, and the
// GPU layer now and then for its own bookkeeping; the renderer's own steps
// (cameras, staging, UI layout, planning, runs) allocate nothing once their
// storage has grown. So with the same GPU commands, a steady frame of 600
// entries of every kind allocates what one of 3 does: the fewest allocations
// seen over a dozen steady frames are the same for both, and most frames
// allocate exactly that.
TEST_F(SteadyFrames, HeapAllocationsDoNotGrowWithTheEntries) {
    for (bool two_eye : {false, true}) {
        SCOPED_TRACE(two_eye);
        std::size_t fewest[2] = {};
        std::uint32_t draw_calls[2] = {};
        for (int round = 0; round < 2; ++round) {
            RenderList list = busy_scene(cube, tex, round == 0 ? 3 : 600, false);
            if (two_eye) list.binocular = {0.064f, 2.0f, 0.5f};
            for (int i = 0; i < 6; ++i) draw_only(list);  // growth, first uploads, shadow cache
            draw_calls[round] = renderer->stats.draw_calls;
            std::vector<std::size_t> counts;
            for (int i = 0; i < 12; ++i) {
                draw_only(list);
                counts.push_back(last_allocations);
            }
            fewest[round] = *std::min_element(counts.begin(), counts.end());
            EXPECT_GE(std::count(counts.begin(), counts.end(), fewest[round]), 9) << "steady frames allocate the same";
        }
        ASSERT_EQ(draw_calls[0], draw_calls[1]);
        EXPECT_EQ(fewest[1], fewest[0]) << "3 entries: " << fewest[0] << ", 600 entries: " << fewest[1];
    }
}

}  // namespace
