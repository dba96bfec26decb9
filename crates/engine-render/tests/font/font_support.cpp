/*
 * Shared setup for the font tests. It reads the test font file, gives each test a fresh asset
 * store and a default Font on the GPU fixture's device, and reads store textures back the way a
 * textured draw samples them. SetUp switches logging to the info level, and TearDown restores the
 * default filter afterwards.
 */
#include "font_support.hpp"

#include <fstream>
#include <iterator>

#include "engine_core/log.hpp"
#include "render_support.hpp"

namespace font_test {

using namespace engine_rhi;

std::vector<std::uint8_t> dejavu_bytes() {
    std::ifstream in(QV_TEST_FONT_FILE, std::ios::binary);
    // A missing file fails the test but the function still returns, yielding an empty byte vector.
    EXPECT_TRUE(in.good()) << QV_TEST_FONT_FILE;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void FontTest::SetUp() {
    GpuTest::SetUp();
    engine_core::log::configure(engine_core::log::Filter::parse("info"), engine_core::log::ColorStyle::Never);
    assets.emplace(device(), queue());
}

void FontTest::TearDown() {
    // The font is reset before the store it took textures from, and the device is drained before
    // the base fixture tears down.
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
    // Each output fragment at pos loads the texel offset by (x, y), so a w × h target receives
    // exactly the requested rectangle.
    const std::string fragment = R"(
@fragment
fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(t, vec2<i32>(i32(pos.x) + )" + std::to_string(x) + ", i32(pos.y) + " + std::to_string(y) +
                                 R"(), 0);
}
)";
    Texture target = make_target(w, h, TextureFormat::Rgba8UnormSrgb);
    render_test::probe_texture(device(), queue(), assets->texture_bgl, slot->bind_group, fragment, target);
    return read_texture(target);
}

}  // namespace font_test
