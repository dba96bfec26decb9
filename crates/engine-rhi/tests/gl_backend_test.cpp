// What the OpenGL ES back end does on its own: draws from a first instance
// with and without EXT_base_instance, objects released on a thread other
// than the context's, GL errors, and the EGL config of a window surface.
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "engine_rhi/testing/gpu_fixture.hpp"
#include "gles/gl.hpp"

using namespace engine_rhi;
using rhi_test::Rgba;
using rhi_test::texel;

namespace {

// Instance i of a row of four quads lands in column i; its colour comes from
// the instance buffer, its green channel from instance_index, so that a
// first instance that shifted only one of them shows.
const char* SHADER = R"(
struct VsOut { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };
@vertex fn vs_main(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32,
                   @location(0) column: f32, @location(1) red: f32) -> VsOut {
  var corners = array<vec2<f32>, 6>(vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(0.0, 1.0),
                                    vec2<f32>(1.0, 0.0), vec2<f32>(1.0, 1.0), vec2<f32>(0.0, 1.0));
  let c = corners[vi % 6u];
  var o: VsOut;
  o.pos = vec4<f32>(-1.0 + (column + c.x) * 0.5, -1.0 + c.y * 2.0, 0.0, 1.0);
  o.color = vec4<f32>(red, f32(ii) / 4.0, 0.0, 1.0);
  return o;
}
@fragment fn fs_main(in: VsOut) -> @location(0) vec4<f32> { return in.color; }
)";

struct InstanceRecord {
    float column;
    float red;
};

gles::GlDevice& gl_device(Device& d) { return static_cast<gles::GlDevice&>(*d.impl()->core); }

class GlBackendTest : public rhi_test::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_EQ(gpu_->adapter.get_info().backend, Backend::Gl) << "run with QV_GPU_BACKEND=gl";
    }
};

}  // namespace

TEST_F(GlBackendTest, FirstInstanceReachesBuffersAndInstanceIndexWithAndWithoutBaseInstance) {
    gles::Gl& gl = gl_device(device()).gl;
    const auto draw_arrays = gl.DrawArraysInstancedBaseInstanceEXT;
    const auto draw_elements = gl.DrawElementsInstancedBaseVertexBaseInstanceEXT;
    ASSERT_TRUE(draw_arrays && draw_elements) << "Mesa offers EXT_base_instance";

    ShaderModule m = device().create_shader_module({.label = "instances-shader", .code = SHADER});
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "instances-pipeline",
        .layout = device().create_pipeline_layout({.label = "empty-layout"}),
        .vertex = {.module = m,
                   .entry_point = "vs_main",
                   .buffers = {{.array_stride = sizeof(InstanceRecord),
                                .step_mode = VertexStepMode::Instance,
                                .attributes = {{VertexFormat::Float32, 0, 0}, {VertexFormat::Float32, 4, 1}}}}},
        .fragment = FragmentState{.module = m, .entry_point = "fs_main",
                                  .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    ASSERT_TRUE(pipeline.is_valid());
    // Four records; each draw below starts at the second and draws two.
    std::vector<InstanceRecord> records{{0, 0.25f}, {1, 0.5f}, {2, 0.75f}, {3, 1.0f}};
    Buffer instances = device().create_buffer_init(
        {.label = "instances", .contents = as_bytes(records), .usage = BufferUsages::Vertex});
    std::vector<std::uint16_t> quad{0, 1, 2, 3, 4, 5};
    Buffer indices =
        device().create_buffer_init({.label = "indices", .contents = as_bytes(quad), .usage = BufferUsages::Index});

    struct Case {
        const char* name;
        bool extension;
        bool indexed;
    } cases[] = {
        {"draw with EXT_base_instance", true, false},
        {"indexed draw with EXT_base_instance", true, true},
        {"draw, instance buffers offset instead", false, false},
        {"indexed draw, instance buffers offset instead", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gl.DrawArraysInstancedBaseInstanceEXT = c.extension ? draw_arrays : nullptr;
        gl.DrawElementsInstancedBaseVertexBaseInstanceEXT = c.extension ? draw_elements : nullptr;
        Texture target = make_target(8, 2);
        auto enc = device().create_command_encoder();
        auto pass = enc.begin_render_pass(
            {.label = "instances-pass",
             .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .clear_value = {0, 0, 0, 1}}}});
        pass.set_pipeline(pipeline);
        pass.set_vertex_buffer(0, instances);
        if (c.indexed) {
            pass.set_index_buffer(indices, IndexFormat::Uint16);
            pass.draw_indexed(6, 2, 0, 0, 1);
        } else {
            pass.draw(6, 2, 0, 1);
        }
        // A draw from instance 0 after it: nothing may stay shifted.
        pass.draw(6, 1, 0, 0);
        pass.end();
        submit(enc);
        auto px = read_texture(target);
        // Column i shows record i with instance index i.
        EXPECT_TRUE(rhi_test::near(texel(px, 8, 1, 1), (Rgba{64, 0, 0, 255}))) << texel(px, 8, 1, 1);
        EXPECT_TRUE(rhi_test::near(texel(px, 8, 3, 1), (Rgba{128, 64, 0, 255}))) << texel(px, 8, 3, 1);
        EXPECT_TRUE(rhi_test::near(texel(px, 8, 5, 1), (Rgba{191, 128, 0, 255}))) << texel(px, 8, 5, 1);
        EXPECT_EQ(texel(px, 8, 7, 1), (Rgba{0, 0, 0, 255})) << "the fourth record is not drawn";
    }
    gl.DrawArraysInstancedBaseInstanceEXT = draw_arrays;
    gl.DrawElementsInstancedBaseVertexBaseInstanceEXT = draw_elements;
    EXPECT_TRUE(errors().empty());
}

TEST_F(GlBackendTest, ObjectsReleasedOnAnotherThreadAreDeletedLaterOnTheContextsThread) {
    gles::GlDevice& d = gl_device(device());
    Texture t = make_target(4, 4);
    Buffer b = device().create_buffer({.label = "uniforms", .size = 64, .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
    ASSERT_TRUE(t.is_valid() && b.is_valid());
    std::thread([t = std::move(t), b = std::move(b)]() mutable {
        // The last handles go here, where the context is not current.
        t = {};
        b = {};
    }).join();
    {
        std::lock_guard lock(d.deferred_mutex);
        EXPECT_EQ(d.deferred.size(), 2u) << "the texture and the buffer wait for the context's thread";
    }
    device().poll(Maintain::Poll);
    auto enc = device().create_command_encoder();
    queue().submit(enc.finish());
    {
        std::lock_guard lock(d.deferred_mutex);
        EXPECT_TRUE(d.deferred.empty());
    }

    // Work asked for on another thread is refused with a report, not run.
    std::thread([&] {
        Buffer other = device().create_buffer({.label = "other-thread", .size = 16, .usage = BufferUsages::Vertex});
        EXPECT_FALSE(other.is_valid());
    }).join();
    EXPECT_TRUE(has_error("used only on the thread that created it"));
    clear_errors();
}

// The client's device is made without the debug flags: a GL error must
// still reach the log and the count, as a validation message would. The log
// line is what the end-to-end tests look for: an error of "engine_rhi". With
// KHR_debug the callback reports it; without, the check after each call does.
TEST(GlErrors, AreReportedOnADeviceMadeWithoutDebugging) {
    auto r = create_headless_gpu({}, true);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->adapter.get_info().backend, Backend::Gl);
    gles::GlDevice& d = gl_device(r->device);
    ASSERT_TRUE(d.make_current("test"));
    ASSERT_TRUE(d.debug_output) << "Mesa offers KHR_debug";
    auto logger = spdlog::get("engine_rhi");
    if (!logger) logger = spdlog::stderr_color_mt("engine_rhi");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    logger->sinks().push_back(sink);
    struct Case {
        const char* name;
        bool debug_output;
        std::uint64_t validation_messages, errors;  // what the GL error adds
        const char* logged;
    } cases[] = {
        {"through the debug callback", true, 1, 0, "gl: "},
        {"through glGetError", false, 0, 1, "check \"engine-device\": GL error 0x0500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.debug_output) {
            d.gl.Disable(GL_DEBUG_OUTPUT);
            d.debug_output = false;
        }
        const std::uint64_t validation = r->instance.validation_message_count(), errors = r->device.error_count();
        d.gl.BindBuffer(0xDEAD, 0);  // not a buffer target: GL_INVALID_ENUM
        d.check_errors("check");
        EXPECT_EQ(r->instance.validation_message_count() - validation, c.validation_messages);
        EXPECT_EQ(r->device.error_count() - errors, c.errors);
        auto lines = sink->last_raw();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::err);
        const std::string text(lines[0].payload.data(), lines[0].payload.size());
        EXPECT_EQ(text.find(c.logged), 0u) << text;
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        logger->sinks().back() = sink;
    }
    logger->sinks().pop_back();
}

// Which of the configs EGL offers a window surface takes, in the order
// eglChooseConfig lists them. On Wayland Mesa lists 10-bit configs first,
// which an sRGB surface refuses (EGL_BAD_MATCH); on X11 the config must draw
// with the window's visual, whatever its alpha. The first case of each is
// the list Mesa gives on Weston and on Xvfb, in short.
TEST(GlWindowConfig, ChoiceAmongTheConfigsEglOffers) {
    using C = gles::EglConfigInfo;
    const C rgb10{10, 10, 10, 0, 0}, rgb10_a2{10, 10, 10, 2, 0}, rgb8{8, 8, 8, 0, 0}, rgba8{8, 8, 8, 8, 0};
    const C rgb565{5, 6, 5, 0, 0x21}, rgb10_v21{10, 10, 10, 0, 0x21};
    const C rgb8_v21{8, 8, 8, 0, 0x21}, rgb8_v22{8, 8, 8, 0, 0x22};
    const C rgba8_v21{8, 8, 8, 8, 0x21}, rgba8_v22{8, 8, 8, 8, 0x22};
    struct Case {
        const char* name;
        EGLenum platform;
        unsigned long visual;
        std::vector<C> offered;
        int chosen;
    } cases[] = {
        {"wayland: past the 10-bit configs and the one without alpha to RGBA8", EGL_PLATFORM_WAYLAND_KHR, 0,
         {rgb10, rgb10_a2, rgb8, rgba8}, 3},
        {"wayland: the first RGBA8 in EGL's order", EGL_PLATFORM_WAYLAND_KHR, 0, {rgba8_v22, rgba8_v21}, 0},
        {"wayland: none with 8 bits a channel and 8 of alpha", EGL_PLATFORM_WAYLAND_KHR, 0,
         {rgb10_a2, rgb8, rgb565}, -1},
        {"x11: the window's visual, without alpha", EGL_PLATFORM_X11_KHR, 0x22,
         {rgb8_v21, rgb8_v22, rgba8_v21, rgba8_v22}, 1},
        {"x11: the window's visual, past a 10-bit config with it", EGL_PLATFORM_X11_KHR, 0x21,
         {rgb10_v21, rgba8_v22, rgba8_v21}, 2},
        {"x11: visual unknown, the first 8-bit config", EGL_PLATFORM_X11_KHR, 0, {rgb10_v21, rgb565, rgb8_v22}, 2},
        {"x11: no 8-bit config with the window's visual", EGL_PLATFORM_X11_KHR, 0x23, {rgb10_v21, rgba8_v21}, -1},
        {"x11: the visual of a 10-bit config is not enough", EGL_PLATFORM_X11_KHR, 0x21, {rgb10_v21, rgba8_v22}, -1},
        {"nothing offered", EGL_PLATFORM_WAYLAND_KHR, 0, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gles::pick_window_config(c.offered, c.platform, c.visual), c.chosen);
    }
}
