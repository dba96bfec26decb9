#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rhi/engine_rhi.hpp"

namespace rhi_test {

// One software device for the whole test program: lavapipe with the Khronos
// validation layer, or (QV_GPU_BACKEND=gl) llvmpipe with GL debug output;
// each test checks that it caused no validation message and collects the
// errors of the layer's own error channel.
struct SharedGpu {
    engine_rhi::Instance instance;
    engine_rhi::Adapter adapter;
    engine_rhi::Device device;
    engine_rhi::Queue queue;
    std::vector<engine_rhi::Error> errors;
};

SharedGpu& shared_gpu();

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    engine_rhi::Device& device() { return gpu_->device; }
    engine_rhi::Queue& queue() { return gpu_->queue; }
    const std::vector<engine_rhi::Error>& errors() const { return gpu_->errors; }
    // Whether some error so far contains `fragment`.
    bool has_error(const std::string& fragment) const;
    // Drops the errors collected so far (after checking them).
    void clear_errors() { gpu_->errors.clear(); }

    // Reads back a whole 2-D texture layer (4-byte texels), rows tightly packed.
    std::vector<std::uint8_t> read_texture(const engine_rhi::Texture& texture, std::uint32_t layer = 0);
    // Reads back a buffer through a MapRead copy.
    std::vector<std::uint8_t> read_buffer(const engine_rhi::Buffer& buffer);
    // An RGBA8 render target that can be read back.
    engine_rhi::Texture make_target(std::uint32_t width, std::uint32_t height,
                                    engine_rhi::TextureFormat format = engine_rhi::TextureFormat::Rgba8Unorm);
    void submit(engine_rhi::CommandEncoder& encoder);

    SharedGpu* gpu_ = nullptr;
    std::uint64_t validation_at_start_ = 0;
};

// A texel of an RGBA8 read-back.
struct Rgba {
    std::uint8_t r, g, b, a;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};
Rgba texel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x, std::uint32_t y);
// Whether two texels differ by at most `tolerance` per channel.
bool near(Rgba a, Rgba b, int tolerance = 1);
std::ostream& operator<<(std::ostream& os, const Rgba& c);

}  // namespace rhi_test
