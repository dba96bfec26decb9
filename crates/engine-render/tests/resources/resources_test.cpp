// The renderer's GPU objects: labels, sizes, usages, the shadow-camera
// stride, instance-buffer growth and the window-sized targets.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_render/renderer.hpp"
#include "render_support.hpp"

using namespace engine_rhi;
using engine_render::Renderer;

namespace {

// Shared fixture for these tests: it builds no resources itself, and each test calls make_renderer
// before reading the renderer's members.
class RendererResources : public render_test::RendererTest {
protected:
    void TearDown() override {
        // gtest evaluates the streamed message only when the expectation fails, so front() is read
        // only when at least one GPU error was recorded.
        EXPECT_TRUE(errors().empty()) << "the GPU layer reported: " << errors().front().message;
        RendererTest::TearDown();
    }
};

// The exact usage sets expected of uniform buffers, which are written from the CPU by queue
// writes.
constexpr BufferUsages kUniform = BufferUsages::Uniform | BufferUsages::CopyDst;
// Instance buffers are also written by queue writes, so they carry CopyDst next to Vertex.
constexpr BufferUsages kVertex = BufferUsages::Vertex | BufferUsages::CopyDst;
// Shadow maps and window targets are both drawn into and later sampled, hence both flags.
constexpr TextureUsages kSampledTarget = TextureUsages::TextureBinding | TextureUsages::RenderAttachment;

// The 64 x 48 size does not matter here; none of these buffers depends on the window size.
TEST_F(RendererResources, BuffersHaveTheirLabelsSizesAndUsages) {
    make_renderer(64, 48);
    const Renderer& r = *renderer;
    struct Case {
        const Buffer& buffer;
        const char* label;
        std::uint64_t size;
        BufferUsages usage;
    };
    // Each instance size is capacity times stride: 53248 = 1024 x 52, 212992 = 4096 x 52, 98304 =
    // 2048 x 48, 2048 = 64 x 32 and 393216 = 4096 x 96.
    const Case cases[] = {
        {r.camera2d_buffer, "camera2d", 64, kUniform},
        {r.ui_camera_buffer, "ui-camera", 64, kUniform},
        {r.sprite_instances.buffer, "sprite-instances", 53248, kVertex},
        {r.ui_instances.buffer, "ui-instances", 212992, kVertex},
        {r.particle_instances.buffer, "particle-instances", 98304, kVertex},
        {r.fire_instances.buffer, "fire-instances", 2048, kVertex},
        {r.mesh_instances.buffer, "mesh-instances", 393216, kVertex},
        {r.globals_buffer, "globals", 736, kUniform},
        {r.eye_globals_buffer, "eye-globals", 736, kUniform},
        {r.center_globals_buffer, "center-globals", 736, kUniform},
        {r.shadow_camera_buffer, "shadow-cameras", 26 * 256, kUniform},
        {r.binocular_params_buffer, "binocular-params", 32, kUniform},
    };
    for (const Case& c : cases) {
        // ASSERT stops the loop at an invalid buffer, so the label, size and usage getters are
        // never called on it.
        ASSERT_TRUE(c.buffer.is_valid()) << c.label;
        EXPECT_EQ(c.buffer.label(), c.label);
        EXPECT_EQ(c.buffer.size(), c.size) << c.label;
        EXPECT_EQ(c.buffer.usage(), c.usage) << c.label;
        // Buffers are created unmapped, so a queue write can fill them straight away.
        EXPECT_EQ(c.buffer.map_state(), MapState::Unmapped) << c.label;
    }
    // These capacities count instances, not bytes, and must match the sizes in the table above.
    EXPECT_EQ(r.sprite_instances.capacity, 1024u);
    EXPECT_EQ(r.ui_instances.capacity, 4096u);
    EXPECT_EQ(r.particle_instances.capacity, 2048u);
    EXPECT_EQ(r.fire_instances.capacity, 64u);
    EXPECT_EQ(r.mesh_instances.capacity, 4096u);
}

TEST_F(RendererResources, PipelinesAndBindGroupsHaveTheirLabels) {
    make_renderer();
    const Renderer& r = *renderer;
    const std::pair<const RenderPipeline*, const char*> pipelines[] = {
        {&r.sprite_pipeline, "sprite-pipeline"},
        {&r.shadow_pipeline, "shadow-pipeline"},
        {&r.shadow_cutout_pipeline, "shadow-cutout-pipeline"},
        {&r.mesh_pipeline, "mesh-pipeline"},
        {&r.mesh_blend_pipeline, "mesh-blend-pipeline"},
        {&r.mesh_decal_pipeline, "mesh-decal-pipeline"},
        {&r.mesh_cutout_pipeline, "mesh-cutout-pipeline"},
        {&r.particle_alpha_pipeline, "particle-alpha"},
        {&r.particle_add_pipeline, "particle-add"},
        {&r.fire_pipeline, "fire"},
        {&r.binocular_pipeline, "binocular-pipeline"},
    };
    for (const auto& [p, label] : pipelines) {
        EXPECT_TRUE(p->is_valid()) << label;
        EXPECT_EQ(p->label(), label);
    }
    const std::pair<const BindGroup*, const char*> groups[] = {
        {&r.camera2d_bind, "camera2d-bind"},       {&r.ui_camera_bind, "ui-camera-bind"},
        {&r.globals_bind, "globals-bind"},         {&r.eye_globals_bind, "eye-globals-bind"},
        {&r.center_globals_bind, "center-globals-bind"}, {&r.shadow_bind, "shadow-bind"},
        {&r.shadow_camera_bind, "shadow-camera-bind"},   {&r.binocular_bind, "binocular-bind"},
    };
    for (const auto& [g, label] : groups) {
        EXPECT_TRUE(g->is_valid()) << label;
        EXPECT_EQ(g->label(), label);
    }
    EXPECT_TRUE(r.binocular_bgl.is_valid());
    EXPECT_EQ(r.binocular_bgl.label(), "binocular-bgl");
    EXPECT_EQ(r.surface_format, TextureFormat::Rgba8Unorm);
    // A fresh renderer has all six caster hashes zero and no particle or fire instances counted
    // yet.
    EXPECT_EQ(r.caster_hashes, (std::array<std::uint64_t, 6>{}));
    EXPECT_EQ(r.particle_alpha_count + r.particle_count + r.fire_count, 0u);
    EXPECT_TRUE(r.plan.instances.empty());
    EXPECT_TRUE(r.spheres.empty());
    // The quad of 3-D sprites lives in the asset store: four corners, two triangles.
    ASSERT_LT(r.quad_mesh, assets->meshes.size());
    // quad_mesh is only an index into the asset store, so the test checks both its range and that
    // the slot is filled.
    ASSERT_TRUE(assets->meshes[r.quad_mesh].has_value());
    EXPECT_EQ(assets->meshes[r.quad_mesh]->index_count, 6u);
}

// Both sun cascades are layers of one 2048 x 2048 texture, and the 24 point-shadow layers share
// one 512 x 512 texture.
TEST_F(RendererResources, ShadowMapsAreSharedLayeredDepthTextures) {
    make_renderer();
    const Renderer& r = *renderer;
    const Texture sun = r.sun_shadow_layers[0].texture();
    EXPECT_EQ(sun.label(), "sun-shadow");
    EXPECT_EQ(sun.width(), 2048u);
    EXPECT_EQ(sun.height(), 2048u);
    EXPECT_EQ(sun.depth_or_array_layers(), 2u);
    EXPECT_EQ(sun.format(), TextureFormat::Depth32Float);
    EXPECT_EQ(sun.usage(), kSampledTarget);
    EXPECT_EQ(sun.mip_level_count(), 1u);
    EXPECT_EQ(sun.sample_count(), 1u);
    for (const TextureView& v : r.sun_shadow_layers) {
        EXPECT_EQ(v.label(), "sun-shadow-cascade");
        // Texture equality compares handles, so this shows both views point at the same texture,
        // not two copies.
        EXPECT_TRUE(v.texture() == sun) << "one texture for both cascades";
    }
    const Texture point = r.point_shadow_layers[0].texture();
    EXPECT_EQ(point.label(), "point-shadow");
    EXPECT_EQ(point.width(), 512u);
    EXPECT_EQ(point.height(), 512u);
    EXPECT_EQ(point.depth_or_array_layers(), 24u);
    EXPECT_EQ(point.format(), TextureFormat::Depth32Float);
    EXPECT_EQ(point.usage(), kSampledTarget);
    for (const TextureView& v : r.point_shadow_layers) {
        EXPECT_EQ(v.label(), "point-shadow-layer");
        EXPECT_TRUE(v.texture() == point);
    }
}

// The first part calls the stride function alone, with no device, so any alignment can be tried.
TEST_F(RendererResources, ShadowCameraStrideRoundsUpToTheOffsetAlignment) {
    struct Case {
        std::uint64_t alignment, stride, buffer;
    };
    // The cases fit 64 bytes (one mat4 ShadowCamera) rounded up to a multiple of the alignment:
    // alignment 32 or 1 gives 64, 100 gives 100, and the buffer holds 26 such slots, 26 x 100 =
    // 2600.
    const Case cases[] = {{256, 256, 6656}, {64, 64, 1664}, {32, 64, 1664}, {1, 64, 1664}, {100, 100, 2600}};
    for (const Case& c : cases) {
        const std::uint64_t stride = engine_render::shadow_camera_stride_for(c.alignment);
        EXPECT_EQ(stride, c.stride) << "alignment " << c.alignment;
        EXPECT_EQ(26 * stride, c.buffer) << "alignment " << c.alignment;
    }
    // The device enforces the WebGPU default.
    make_renderer();
    // If the device reported another alignment, the stride and buffer size checked below would
    // differ, so the assertion stops the test first.
    ASSERT_EQ(device().limits().min_uniform_buffer_offset_alignment, 256u);
    EXPECT_EQ(renderer->shadow_camera_stride, 256u);
    EXPECT_EQ(renderer->shadow_camera_buffer.size(), 6656u);
}

// grow_instance_buffer returns true only when it replaced the buffer, updating the buffer and
// capacity through its reference arguments.
TEST_F(RendererResources, InstanceBuffersGrowToPowersOfTwoAndNeverShrink) {
    make_renderer();
    Renderer& r = *renderer;
    auto& sprites = r.sprite_instances;
    const Buffer original = sprites.buffer;
    EXPECT_FALSE(
        engine_render::grow_instance_buffer(device(), sprites.buffer, sprites.capacity, 1024, 52, "sprite-instances"));
    EXPECT_TRUE(r.sprite_instances.buffer == original);
    EXPECT_EQ(r.sprite_instances.buffer.size(), 53248u);

    EXPECT_TRUE(
        engine_render::grow_instance_buffer(device(), sprites.buffer, sprites.capacity, 1025, 52, "sprite-instances"));
    EXPECT_FALSE(r.sprite_instances.buffer == original);
    EXPECT_EQ(r.sprite_instances.capacity, 2048u);
    EXPECT_EQ(r.sprite_instances.buffer.size(), 106496u);
    EXPECT_EQ(r.sprite_instances.buffer.label(), "sprite-instances");
    EXPECT_EQ(r.sprite_instances.buffer.usage(), kVertex);

    const Buffer grown = r.sprite_instances.buffer;
    EXPECT_FALSE(
        engine_render::grow_instance_buffer(device(), sprites.buffer, sprites.capacity, 3, 52, "sprite-instances"));
    EXPECT_TRUE(r.sprite_instances.buffer == grown) << "buffers never shrink";
    EXPECT_EQ(r.sprite_instances.capacity, 2048u);

    EXPECT_TRUE(engine_render::grow_instance_buffer(device(), r.mesh_instances.buffer, r.mesh_instances.capacity, 4097,
                                                    96, "mesh-instances"));
    EXPECT_EQ(r.mesh_instances.capacity, 8192u);
    EXPECT_EQ(r.mesh_instances.buffer.size(), 8192u * 96u);

    // From an empty capacity: n = 1 gives 1, n = 5 gives 8.
    Buffer b;
    std::size_t capacity = 0;
    // An empty Buffer with capacity 0 works as a starting point: 1 rounds to 1 and 5 to 8, so
    // sizes are 32 and 8 x 32 = 256.
    EXPECT_TRUE(engine_render::grow_instance_buffer(device(), b, capacity, 1, 32, "fire-instances"));
    EXPECT_EQ(capacity, 1u);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_TRUE(engine_render::grow_instance_buffer(device(), b, capacity, 5, 32, "fire-instances"));
    EXPECT_EQ(capacity, 8u);
    EXPECT_EQ(b.size(), 256u);
}

// The order counts: the resize test takes the first three entries as depth targets and the last
// two as eye colour targets.
std::vector<TextureView> window_targets(const Renderer& r) {
    return {r.main_depth, r.right_depth, r.composite_depth, r.eye_left, r.eye_right};
}

TEST_F(RendererResources, WindowSizedTargetsFollowTheSurfaceAndResize) {
    // A zero-sized surface still yields 1 x 1 targets, since zero dimensions are raised to 1.
    make_renderer(0, 0);
    for (const TextureView& v : window_targets(*renderer)) {
        const Texture t = v.texture();
        EXPECT_EQ(t.width(), 1u) << t.label();
        EXPECT_EQ(t.height(), 1u) << t.label();
    }
    // resize recreates all five targets at the new size; the loop reads them again afterwards so
    // it sees the new views.
    renderer->resize(gpu, 1280, 720);
    const std::vector<TextureView> targets = window_targets(*renderer);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Texture t = targets[i].texture();
        const bool depth = i < 3;
        EXPECT_EQ(t.label(), depth ? "depth-texture" : "eye-color");
        EXPECT_EQ(t.width(), 1280u);
        EXPECT_EQ(t.height(), 720u);
        EXPECT_EQ(t.depth_or_array_layers(), 1u);
        EXPECT_EQ(t.format(), depth ? TextureFormat::Depth32Float : TextureFormat::Rgba8Unorm);
        EXPECT_EQ(t.usage(), kSampledTarget);
    }
    // Five distinct textures.
    for (std::size_t i = 0; i < targets.size(); ++i)
        for (std::size_t j = i + 1; j < targets.size(); ++j) EXPECT_FALSE(targets[i].texture() == targets[j].texture());
    // Only the zero width is raised to 1, and the height 3 is kept, giving 1 x 3.
    renderer->resize(gpu, 0, 3);
    EXPECT_EQ(renderer->eye_right.texture().width(), 1u);
    EXPECT_EQ(renderer->eye_right.texture().height(), 3u);
    // resize changes only sizes and leaves the format chosen when the renderer was created.
    EXPECT_EQ(renderer->surface_format, TextureFormat::Rgba8Unorm) << "the format is fixed at creation";
}

TEST_F(RendererResources, EyeTargetsTakeTheGivenFormat) {
    // Calling the static maker directly shows that the format comes from the caller, and that a
    // width of 0 becomes 1.
    const TextureView v = Renderer::make_eye_target(device(), 0, 9, TextureFormat::Bgra8UnormSrgb);
    const Texture t = v.texture();
    EXPECT_EQ(t.label(), "eye-color");
    EXPECT_EQ(t.width(), 1u);
    EXPECT_EQ(t.height(), 9u);
    EXPECT_EQ(t.format(), TextureFormat::Bgra8UnormSrgb);
    EXPECT_EQ(t.usage(), kSampledTarget);
    EXPECT_EQ(t.mip_level_count(), 1u);
    EXPECT_EQ(t.sample_count(), 1u);
}

}  // namespace
