#include "font_support.hpp"

#include <fstream>
#include <iterator>

#include "engine_core/log.hpp"

namespace font_test {

using namespace engine_rhi;

std::vector<std::uint8_t> dejavu_bytes() {
    std::ifstream in(QV_TEST_FONT_FILE, std::ios::binary);
    EXPECT_TRUE(in.good()) << QV_TEST_FONT_FILE;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void FontTest::SetUp() {
    GpuTest::SetUp();
    engine_core::log::configure(engine_core::log::Filter::parse("info"), engine_core::log::ColorStyle::Never);
    assets.emplace(device(), queue());
}

void FontTest::TearDown() {
    font = {};
    assets.reset();
    device().poll(Maintain::Wait);
    engine_core::log::configure(engine_core::log::Filter::parse(engine_core::log::DEFAULT_FILTER),
                                engine_core::log::ColorStyle::Never);
    GpuTest::TearDown();
}

std::vector<std::uint8_t> FontTest::store_texels(engine_render::font::TextureId id, std::uint32_t x, std::uint32_t y,
                                                 std::uint32_t w, std::uint32_t h) {
    const auto& slot = assets->textures.at(id);
    EXPECT_TRUE(slot.has_value());
    if (!slot) return {};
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
@fragment
fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(t, vec2<i32>(i32(pos.x) + )" + std::to_string(x) + ", i32(pos.y) + " + std::to_string(y) +
                             R"(), 0);
}
)";
    ShaderModule module = device().create_shader_module({.label = "font-probe", .code = code});
    PipelineLayout layout =
        device().create_pipeline_layout({.label = "font-probe", .bind_group_layouts = {assets->texture_bgl}});
    // An sRGB target stores back exactly what the sRGB store texture holds.
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "font-probe",
        .layout = layout,
        .vertex = {.module = module, .entry_point = "vs"},
        .fragment = FragmentState{.module = module,
                                  .entry_point = "fs",
                                  .targets = {ColorTargetState{.format = TextureFormat::Rgba8UnormSrgb}}},
    });
    Texture target = make_target(w, h, TextureFormat::Rgba8UnormSrgb);
    auto enc = device().create_command_encoder({.label = "font-probe"});
    {
        auto pass = enc.begin_render_pass(
            {.label = "font-probe",
             .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .load_op = LoadOp::Clear}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, slot->bind_group);
        pass.draw(3);
        pass.end();
    }
    submit(enc);
    return read_texture(target);
}

}  // namespace font_test
