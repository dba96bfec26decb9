/*
 * Provides the shared plumbing for renderer tests. `SetUp` copies the fixture's device handles
 * into `gpu`, and `make_renderer` then builds the asset store, the renderer and an offscreen
 * target. `draw_frame` records one renderer draw into that target, submits it and reads the texels
 * back, and `TearDown` releases these objects and waits for the device. `probe_texture` is a free
 * helper that draws a full-screen triangle with a caller-supplied fragment shader reading through
 * a given bind group.
 */
#include "render_support.hpp"

namespace render_test {

void RendererTest::SetUp() {
    GpuTest::SetUp();
    // The base fixture's handles are copied into the `Gpu` value that the renderer and asset store
    // are built from.
    gpu.instance = gpu_->instance;
    gpu.adapter = gpu_->adapter;
    gpu.device = gpu_->device;
    gpu.queue = gpu_->queue;
}

void RendererTest::TearDown() {
    // The renderer is released before the asset store it was built against. The poll then waits
    // for submitted work before the base fixture tears the device down.
    renderer.reset();
    assets.reset();
    target = {};
    gpu.device.poll(engine_rhi::Maintain::Wait);
    GpuTest::TearDown();
}

void RendererTest::make_renderer(std::uint32_t width, std::uint32_t height, engine_rhi::TextureFormat format) {
    surface.config.format = format;
    surface.config.width = width;
    surface.config.height = height;
    assets.emplace(gpu.device, gpu.queue);
    renderer.emplace(gpu, surface, *assets);
    // Each side is at least 1, so a zero-sized surface still gets a valid target; for example, 0 x
    // 64 gives a 1 x 64 texture.
    target = make_target(std::max(width, 1u), std::max(height, 1u), format);
}

std::vector<std::uint8_t> RendererTest::draw_frame(const engine_core::draw::RenderList& list) {
    auto encoder = device().create_command_encoder();
    renderer->draw(gpu, surface, *assets, list, target.create_view(), encoder);
    submit(encoder);
    return read_texture(target);
}

rhi_test::Rgba RendererTest::pixel(const std::vector<std::uint8_t>& texels, std::uint32_t x, std::uint32_t y) const {
    // Uses the target's width as the row length, matching the tightly packed rows that
    // `draw_frame` returns.
    return rhi_test::texel(texels, target.width(), x, y);
}

void probe_texture(const engine_rhi::Device& device, const engine_rhi::Queue& queue,
                   const engine_rhi::BindGroupLayout& texture_bgl, const engine_rhi::BindGroup& texture_bind,
                   const std::string& fragment, const engine_rhi::Texture& target) {
    using namespace engine_rhi;
    // The vertex stage covers all of clip space with one triangle at (-1, -1), (3, -1) and (-1,
    // 3). The caller's WGSL is appended after it and must supply `fs`.
    const std::string code = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var p = vec2<f32>(-1.0, -1.0);
    if (i == 1u) { p = vec2<f32>(3.0, -1.0); }
    if (i == 2u) { p = vec2<f32>(-1.0, 3.0); }
    return vec4<f32>(p, 0.0, 1.0);
}
)" + fragment;
    ShaderModule module = device.create_shader_module({.label = "texture-probe", .code = code});
    PipelineLayout layout =
        device.create_pipeline_layout({.label = "texture-probe", .bind_group_layouts = {texture_bgl}});
    RenderPipeline pipeline = device.create_render_pipeline({
        .label = "texture-probe",
        .layout = layout,
        .vertex = {.module = module, .entry_point = "vs"},
        .fragment = FragmentState{.module = module,
                                  .entry_point = "fs",
                                  .targets = {ColorTargetState{.format = TextureFormat::Rgba8UnormSrgb}}},
    });
    auto enc = device.create_command_encoder({.label = "texture-probe"});
    {
        auto pass = enc.begin_render_pass(
            {.label = "texture-probe",
             .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .load_op = LoadOp::Clear}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, texture_bind);
        pass.draw(3);
        pass.end();
    }
    queue.submit(enc.finish());
}

}  // namespace render_test
