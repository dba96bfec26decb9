#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_render/font.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"

namespace font_test {

// The bytes of the DejaVu Sans file the build found.
std::vector<std::uint8_t> dejavu_bytes();

// A fresh asset store and font on the shared lavapipe device.
class FontTest : public rhi_test::GpuTest {
protected:
    void SetUp() override;
    void TearDown() override;

    engine_render::gpu_assets::GpuAssets& store() { return *assets; }
    // The RGBA8 texels of a w x h rectangle at (x, y) of a store texture, as
    // the textured pipelines see them (fetched texel by texel through its
    // bind group), rows tightly packed.
    std::vector<std::uint8_t> store_texels(engine_render::font::TextureId id, std::uint32_t x, std::uint32_t y,
                                           std::uint32_t w, std::uint32_t h);

    std::optional<engine_render::gpu_assets::GpuAssets> assets;
    engine_render::font::Font font;
};

}  // namespace font_test
