/*
 * Gives GPU tests one device shared by the whole test program and checks each test against it.
 * shared_gpu builds the instance, software adapter, device and queue on its first call and keeps
 * them until exit. GpuTest's SetUp clears the collected errors and notes the validation message
 * count, and TearDown waits for the GPU and expects that count unchanged. The read-back helpers
 * wrap the library's reads and add a failure when the size is wrong, while texel and near pick out
 * and compare RGBA8 pixels.
 */
#include "engine_rhi/testing/gpu_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <ostream>

using namespace engine_rhi;

namespace rhi_test {

SharedGpu& shared_gpu() {
    // The static is initialised once, on the first call, and the object is never deleted, so the
    // error callback's raw pointer stays valid for the whole run.
    static SharedGpu* gpu = [] {
        auto* g = new SharedGpu();
        auto inst = Instance::create({.backends = Backends::All, .flags = InstanceFlags::Validation});
        if (!inst) {
            ADD_FAILURE() << "no instance: " << inst.error();
            // On any failure the partly filled object is still returned, and its empty device
            // makes every test's SetUp fail.
            return g;
        }
        g->instance = *inst;
        auto adapter = g->instance.request_adapter({.force_fallback_adapter = true});
        if (!adapter) {
            ADD_FAILURE() << "no software adapter (lavapipe)";
            return g;
        }
        g->adapter = *adapter;
        auto dq = g->adapter.request_device({.label = "test-device",
                                             .required_features = g->adapter.features() & Features::TimestampQuery});
        if (!dq) {
            ADD_FAILURE() << "no device: " << dq.error();
            return g;
        }
        g->device = dq->device;
        g->queue = dq->queue;
        g->device.on_uncaptured_error([g](const Error& e) { g->errors.push_back(e); });
        return g;
    }();
    return *gpu;
}

void GpuTest::SetUp() {
    gpu_ = &shared_gpu();
    // A fatal failure here stops SetUp, so the test body is not run, and TearDown then returns
    // early on the empty device.
    ASSERT_TRUE(gpu_->device) << "no GPU device";
    gpu_->errors.clear();
    validation_at_start_ = gpu_->instance.validation_message_count();
}

void GpuTest::TearDown() {
    if (!gpu_ || !gpu_->device) return;
    // Waiting first lets the work the test submitted finish, so its validation messages are
    // counted before the comparison.
    gpu_->device.poll(Maintain::Wait);
    EXPECT_EQ(gpu_->instance.validation_message_count(), validation_at_start_)
        << "the Vulkan validation layer or GL's debug output reported problems (see the log)";
}

bool GpuTest::has_error(const std::string& fragment) const {
    for (const auto& e : gpu_->errors)
        if (e.message.find(fragment) != std::string::npos) return true;
    return false;
}

Texture GpuTest::make_target(std::uint32_t width, std::uint32_t height, TextureFormat format) {
    return device().create_texture({
        .label = "test-target",
        .size = {width, height, 1},
        .format = format,
        .usage = TextureUsages::RenderAttachment | TextureUsages::CopySrc | TextureUsages::TextureBinding,
    });
}

void GpuTest::submit(CommandEncoder& encoder) { queue().submit(encoder.finish()); }

std::vector<std::uint8_t> GpuTest::read_buffer(const Buffer& buffer) {
    auto out = engine_rhi::read_buffer(device(), queue(), buffer);
    EXPECT_EQ(out.size(), buffer.size()) << "read-back of \"" << buffer.label() << "\" failed";
    return out;
}

std::vector<std::uint8_t> GpuTest::read_texture(const Texture& texture, std::uint32_t layer) {
    auto out = engine_rhi::read_texture(device(), queue(), texture, layer);
    // E.g. a 64 by 32 texture must come back as 64 * 32 * 4 = 8192 bytes.
    EXPECT_EQ(out.size(), std::size_t(texture.width()) * texture.height() * 4)
        << "read-back of \"" << texture.label() << "\" failed";
    return out;
}

Rgba texel(const std::vector<std::uint8_t>& p, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    // E.g. width 4, x 1, y 2 gives (2 * 4 + 1) * 4 = 36, the red byte of that texel.
    std::size_t i = (std::size_t(y) * width + x) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

bool near(Rgba a, Rgba b, int tol) {
    // The bytes are promoted to int, so the difference cannot wrap; 254 against 255 differs by 1
    // and passes the default tolerance.
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
}

std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

}  // namespace rhi_test
