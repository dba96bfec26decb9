#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_render/gpu_assets.hpp"
#include "engine_rhi/engine_rhi.hpp"

namespace qv_test {

// One software device per test program: lavapipe with the Khronos validation
// layer, or llvmpipe with GL debug output (QV_GPU_BACKEND=gl).
struct SharedGpu {
    engine_rhi::Instance instance;
    engine_rhi::Device device;
    engine_rhi::Queue queue;
    std::vector<std::string> errors;  // the GPU layer's error channel
};
SharedGpu& shared_gpu();

struct Rgba {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& c);
bool near(Rgba a, Rgba b, int tolerance);

// Every test on the GPU checks at its end that it caused neither a
// validation message nor an error of the GPU layer.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    engine_rhi::Device& device() { return gpu_->device; }
    engine_rhi::Queue& queue() { return gpu_->queue; }

    // The texels of a store texture as the textured pipelines see them
    // (fetched texel by texel into an sRGB target of the same size).
    std::vector<Rgba> texels(const engine_render::gpu_assets::GpuAssets& assets,
                             engine_render::gpu_assets::TextureId id);
    // Samples a store texture at the given texture coordinates through its
    // bind group (so with its own sampler), one result per coordinate.
    std::vector<Rgba> sample(const engine_render::gpu_assets::GpuAssets& assets,
                             engine_render::gpu_assets::TextureId id, const std::vector<glm::vec2>& uvs);
    // Draws a store mesh into a w x h target cleared to black: clip x, y from
    // the position, colour (uv.x, uv.y, normal.z) through the 32-byte layout.
    std::vector<Rgba> draw_mesh(const engine_render::gpu_assets::GpuAssets& assets,
                                engine_render::gpu_assets::MeshId id, std::uint32_t w, std::uint32_t h);

    SharedGpu* gpu_ = nullptr;
    std::uint64_t validation_at_start_ = 0;

private:
    std::vector<Rgba> read_target(const engine_rhi::Texture& target);
    std::vector<Rgba> draw_textured(const engine_render::gpu_assets::GpuAssets& assets,
                                    engine_render::gpu_assets::TextureId id, const std::string& fragment,
                                    std::uint32_t w, std::uint32_t h);
};

// A test with a fresh asset store on the shared device, logging at info.
class StoreTest : public GpuTest {
protected:
    void SetUp() override;
    void TearDown() override;
    engine_render::gpu_assets::GpuAssets& store() { return *assets; }

    // Runs the store's per-frame poll until `done` holds; false after 5 s.
    bool poll_until(const std::function<bool()>& done);

    std::optional<engine_render::gpu_assets::GpuAssets> assets;
};

}  // namespace qv_test
