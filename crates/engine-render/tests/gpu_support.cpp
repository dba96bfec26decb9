/*
 * Supplies the GPU test fixtures: one device shared by the whole test program, readback of render
 * targets into Rgba texels, and small probe draws. The probes look at a store's textures through
 * its own bind group and at its meshes through a 32-byte vertex layout. GpuTest::SetUp snapshots
 * the validation count and clears the error list, and the probes encode, submit and read back at
 * once. TearDown waits for the device before comparing, so any message is charged to the test that
 * caused it. StoreTest adds a fresh asset store and an info-level, colourless log, and tears them
 * down in reverse order.
 */
#include "gpu_support.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

#include "engine_core/log.hpp"
#include "engine_rhi/testing/wait.hpp"
#include "render_support.hpp"

using namespace engine_rhi;

namespace qv_test {

SharedGpu& shared_gpu() {
    // Built once on first use and never deleted, so it outlives every test. When a step fails, the
    // object is returned with its remaining members default, and GpuTest::SetUp then fails on the
    // empty device.
    static SharedGpu* gpu = [] {
        auto* g = new SharedGpu();
        auto inst = Instance::create({.backends = Backends::All, .flags = InstanceFlags::Validation});
        if (!inst) return g;
        g->instance = *inst;
        // force_fallback_adapter asks for a software adapter, so results do not depend on the
        // machine's GPU.
        auto adapter = g->instance.request_adapter({.force_fallback_adapter = true});
        if (!adapter) return g;
        auto dq = adapter->request_device({.label = "assets-test-device"});
        if (!dq) return g;
        g->device = dq->device;
        g->queue = dq->queue;
        // Uncaptured errors are appended to the shared list. The captured raw pointer stays usable
        // because the object is never freed.
        g->device.on_uncaptured_error([g](const Error& e) { g->errors.push_back(e.message); });
        return g;
    }();
    return *gpu;
}

std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    // Channels are printed through int; a uint8_t would otherwise print as a character.
    return os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

bool near(Rgba a, Rgba b, int tol) {
    // The uint8_t channels promote to int before subtracting, so a difference can be negative
    // without wrapping. Every channel, alpha included, must be within tol.
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
}

void GpuTest::SetUp() {
    gpu_ = &shared_gpu();
    // Fatal in SetUp, so without a software device each GPU test stops here instead of running
    // against an empty device.
    ASSERT_TRUE(gpu_->device) << "no software GPU device";
    // Errors and the validation count are reset per test, so teardown reports only what happened
    // from this point on.
    gpu_->errors.clear();
    validation_at_start_ = gpu_->instance.validation_message_count();
}

void GpuTest::TearDown() {
    if (!gpu_ || !gpu_->device) return;
    // Waits for all submitted work, so late validation messages and uncaptured errors arrive
    // before the checks below.
    gpu_->device.poll(Maintain::Wait);
    EXPECT_EQ(gpu_->instance.validation_message_count(), validation_at_start_) << "validation layer messages";
    for (const auto& e : gpu_->errors) ADD_FAILURE() << "GPU layer error: " << e;
}

namespace {

Texture make_target(const Device& device, std::uint32_t w, std::uint32_t h) {
    return device.create_texture({.label = "test-target",
                                  .size = {w, h, 1},
                                  .format = TextureFormat::Rgba8UnormSrgb,
                                  .usage = TextureUsages::RenderAttachment | TextureUsages::CopySrc});
}

}  // namespace

std::vector<Rgba> GpuTest::read_target(const Texture& target) {
    // Sized for w * h texels and zero-filled. A failed readback therefore still returns a vector
    // of the expected length, all {0,0,0,0}.
    std::vector<Rgba> out(std::size_t(target.width()) * target.height());
    const std::vector<std::uint8_t> bytes = engine_rhi::read_texture(device(), queue(), target);
    EXPECT_EQ(bytes.size(), out.size() * sizeof(Rgba)) << "the target could not be read back";
    // The copy relies on Rgba being exactly four bytes in r, g, b, a order, matching one texel of
    // the Rgba8UnormSrgb target.
    if (bytes.size() == out.size() * sizeof(Rgba)) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

std::vector<Rgba> GpuTest::draw_textured(const engine_render::gpu_assets::GpuAssets& assets,
                                         engine_render::gpu_assets::TextureId id, const std::string& fragment,
                                         std::uint32_t w, std::uint32_t h) {
    // at() throws for an id past the end. An emptied slot fails the test and yields an empty
    // vector, which the callers' size comparisons then reject.
    const auto& slot = assets.textures.at(id);
    EXPECT_TRUE(slot.has_value());
    if (!slot) return {};
    Texture target = make_target(device(), w, h);
    render_test::probe_texture(device(), queue(), assets.texture_bgl, slot->bind_group, fragment, target);
    return read_target(target);
}

std::vector<Rgba> GpuTest::texels(const engine_render::gpu_assets::GpuAssets& assets,
                                  engine_render::gpu_assets::TextureId id) {
    const auto& tex = assets.textures.at(id)->texture;
    // The target has the texture's own size. Each fragment's pixel centre (x + 0.5, y + 0.5)
    // truncates to texel (x, y), and textureLoad copies that texel at mip 0 without a sampler.
    return draw_textured(assets, id, R"(
@fragment
fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(t, vec2<i32>(i32(pos.x), i32(pos.y)), 0);
}
)",
                         tex.width(), tex.height());
}

std::vector<Rgba> GpuTest::sample(const engine_render::gpu_assets::GpuAssets& assets,
                                  engine_render::gpu_assets::TextureId id, const std::vector<glm::vec2>& uvs) {
    // Generates one branch per coordinate, so the fragment in column i takes uvs[i]. For (0.45,
    // 0.5), column 0 gets 'if (i == 0u) { uv = vec2<f32>(0.450000, 0.500000); }', because
    // std::to_string prints six decimals.
    std::string fs = "@fragment\nfn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {\n"
                     "    let i = u32(pos.x);\n    var uv = vec2<f32>(0.0, 0.0);\n";
    for (std::size_t i = 0; i < uvs.size(); ++i)
        fs += "    if (i == " + std::to_string(i) + "u) { uv = vec2<f32>(" + std::to_string(uvs[i].x) + ", " +
              std::to_string(uvs[i].y) + "); }\n";
    // textureSampleLevel at level 0 needs no derivatives. The result comes from the bound
    // sampler's filter and address modes.
    fs += "    return textureSampleLevel(t, s, uv, 0.0);\n}\n";
    // A uvs.size() x 1 target gives one result per coordinate, in order.
    return draw_textured(assets, id, fs, static_cast<std::uint32_t>(uvs.size()), 1);
}

std::vector<Rgba> GpuTest::draw_mesh(const engine_render::gpu_assets::GpuAssets& assets,
                                     engine_render::gpu_assets::MeshId id, std::uint32_t w, std::uint32_t h) {
    const auto& mesh = assets.meshes.at(id);
    EXPECT_TRUE(mesh.has_value());
    if (!mesh) return {};
    // Passes position xy straight through as clip coordinates and turns uv and normal.z into the
    // colour. Any attribute read from the wrong offset therefore shows up in the pixels.
    ShaderModule module = device().create_shader_module({.label = "test-mesh-shader", .code = R"(
struct Out {
    @builtin(position) pos: vec4<f32>,
    @location(0) color: vec3<f32>,
}
@vertex
fn vs(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>, @location(2) uv: vec2<f32>) -> Out {
    var o: Out;
    o.pos = vec4<f32>(position.xy, 0.0, 1.0);
    o.color = vec3<f32>(uv.x, uv.y, normal.z);
    return o;
}
@fragment
fn fs(i: Out) -> @location(0) vec4<f32> {
    return vec4<f32>(i.color, 1.0);
}
)"});
    // The layout has no bind groups, because the shader reads only vertex attributes.
    PipelineLayout layout = device().create_pipeline_layout({.label = "test-mesh-layout"});
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "test-mesh-pipeline",
        .layout = layout,
        .vertex = {.module = module,
                   .entry_point = "vs",
                   .buffers = {VertexBufferLayout{.array_stride = 32,
                                                  .step_mode = VertexStepMode::Vertex,
                                                  .attributes = {{VertexFormat::Float32x3, 0, 0},
                                                                 {VertexFormat::Float32x3, 12, 1},
                                                                 {VertexFormat::Float32x2, 24, 2}}}}},
        .fragment = FragmentState{.module = module,
                                  .entry_point = "fs",
                                  .targets = {ColorTargetState{.format = TextureFormat::Rgba8UnormSrgb}}},
    });
    Texture target = make_target(device(), w, h);
    auto enc = device().create_command_encoder({.label = "test-mesh-draw"});
    {
        // Cleared to opaque black, so pixels no triangle covers read back as {0,0,0,255}.
        auto pass = enc.begin_render_pass(
            {.label = "test-mesh-pass",
             .color_attachments = {RenderPassColorAttachment{
                 .view = target.create_view(), .load_op = LoadOp::Clear, .clear_value = {0, 0, 0, 1}}}});
        pass.set_pipeline(pipeline);
        // With no indices nothing is bound or drawn, so an empty mesh yields only the clear
        // colour.
        if (mesh->index_count > 0) {
            pass.set_vertex_buffer(0, mesh->vertex_buffer);
            pass.set_index_buffer(mesh->index_buffer, IndexFormat::Uint32);
            pass.draw_indexed(mesh->index_count);
        }
        pass.end();
    }
    queue().submit(enc.finish());
    return read_target(target);
}

void StoreTest::SetUp() {
    GpuTest::SetUp();
    // If the base fixture already failed for lack of a device, the store is not built and store()
    // must not be called.
    if (HasFatalFailure()) return;
    // Info level without colour codes makes captured lines match the plain "WARN ..." and "ERROR
    // ..." strings the tests compare against.
    engine_core::log::configure(engine_core::log::Filter::parse("info"), engine_core::log::ColorStyle::Never);
    assets.emplace(device(), queue());
}

void StoreTest::TearDown() {
    // The store is destroyed first and logging restored before the base teardown polls and checks
    // validation. Releasing the store's GPU objects is therefore covered by that check.
    assets.reset();
    engine_core::log::configure(engine_core::log::Filter::parse(engine_core::log::DEFAULT_FILTER),
                                engine_core::log::ColorStyle::Auto);
    GpuTest::TearDown();
}

bool StoreTest::poll_until(const std::function<bool()>& done) {
    // The deadline is checked before each round. Each round polls the store's hot reload, then
    // tests done, then sleeps 2 ms, so done is seen right after the poll that could satisfy it.
    auto until = std::chrono::steady_clock::now() + rhi_test::kEventLimit;
    while (std::chrono::steady_clock::now() < until) {
        store().poll_hot_reload();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace qv_test
