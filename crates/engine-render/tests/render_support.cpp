#include "render_support.hpp"

namespace render_test {

void RendererTest::SetUp() {
    GpuTest::SetUp();
    gpu.instance = gpu_->instance;
    gpu.adapter = gpu_->adapter;
    gpu.device = gpu_->device;
    gpu.queue = gpu_->queue;
}

void RendererTest::TearDown() {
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
    target = make_target(std::max(width, 1u), std::max(height, 1u), format);
}

std::vector<std::uint8_t> RendererTest::draw_frame(const engine_core::draw::RenderList& list) {
    auto encoder = device().create_command_encoder();
    renderer->draw(gpu, surface, *assets, list, target.create_view(), encoder);
    submit(encoder);
    return read_texture(target);
}

rhi_test::Rgba RendererTest::pixel(const std::vector<std::uint8_t>& texels, std::uint32_t x, std::uint32_t y) const {
    return rhi_test::texel(texels, target.width(), x, y);
}

}  // namespace render_test
