// Window surfaces: an SDL2 window under a private Xvfb (and one through
// Weston nested in it), brought up by Gpu::try_create, presented, resized and
// reconfigured, with the validation layer on.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <optional>
#include <string>
#include <thread>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "engine_rhi/testing/display_server.hpp"
#include "engine_rhi/testing/wait.hpp"
#include "engine_rhi/engine_rhi.hpp"
#include "sdl_window.hpp"

using namespace engine_rhi;
using rhi_test::SdlWindow;

namespace {

// A window with no native handle and a zero size, which drives Gpu::try_create down its
// surface-failure path.
struct NoHandleWindow : Window {
    NativeWindowHandle native_handle() const override { return std::monostate{}; }
    PhysicalSize inner_size() const override { return {0, 0}; }
};

// One frame as the frame sequence runs it: acquire (reconfiguring when the
// surface is outdated or lost), clear, submit, present.
enum class FrameResult { Presented, Reconfigured, Skipped };

// Returns Reconfigured when the acquire fails as Outdated or Lost, after resizing the surface to
// the window, and Skipped for any other error; neither draws. The optional size and suboptimal
// outputs are written only on the Presented path.
FrameResult frame(Gpu& gpu, Surface& surface, const Window& window, Color clear, Extent3d* size = nullptr,
                  bool* suboptimal = nullptr) {
    auto acquired = surface.surface.get_current_texture();
    if (!acquired) {
        if (acquired.error() == SurfaceError::Outdated || acquired.error() == SurfaceError::Lost) {
            PhysicalSize s = window.inner_size();
            // A zero side, as a minimised window reports, would be an invalid configuration, so
            // the old one is kept until the window has a real size.
            if (s.width > 0 && s.height > 0) {
                surface.config.width = s.width;
                surface.config.height = s.height;
                surface.reconfigure(gpu.device);
            }
            return FrameResult::Reconfigured;
        }
        return FrameResult::Skipped;
    }
    // Moves the texture out of the result; it is presented at the end of the frame.
    SurfaceTexture st = std::move(acquired).value();
    if (size) *size = st.texture.size();
    if (suboptimal) *suboptimal = st.suboptimal;
    TextureView view = st.texture.create_view();
    auto enc = gpu.device.create_command_encoder();
    auto pass = enc.begin_render_pass({
        .label = "main-pass",
        .color_attachments = {RenderPassColorAttachment{.view = view, .clear_value = clear}},
    });
    pass.end();
    gpu.queue.submit(enc.finish());
    // Presents after the submit, so the clear is queued ahead of the presentation.
    st.present();
    // Lets the device process finished work without blocking.
    gpu.device.poll();
    return FrameResult::Presented;
}

// Covers NDC y 0..1, the upper half of the target, in red.
const char* UPPER_HALF_SHADER = R"(
@vertex fn vs_upper(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, 0.0), vec2<f32>(3.0, 0.0), vec2<f32>(-1.0, 2.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
@fragment fn fs_red() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";

// A frame whose upper half is red and lower half green.
void frame_red_over_green(Gpu& gpu, Surface& surface) {
    // Built on each call with an empty layout, since the shader binds nothing. Its triangle
    // (-1,0), (3,0), (-1,2) covers the whole square from x -1 to 1 and y 0 to 1, the upper half of
    // the target.
    ShaderModule m = gpu.device.create_shader_module({.label = "upper-half", .code = UPPER_HALF_SHADER});
    RenderPipeline pipeline = gpu.device.create_render_pipeline({
        .label = "upper-half",
        .layout = gpu.device.create_pipeline_layout({.label = "empty-layout"}),
        .vertex = {.module = m, .entry_point = "vs_upper"},
        .fragment = FragmentState{.module = m, .entry_point = "fs_red",
                                  .targets = {ColorTargetState{.format = surface.config.format}}},
    });
    // In a void function ASSERT_TRUE only returns from it, so the calling test keeps running after
    // a failed acquire.
    auto acquired = surface.surface.get_current_texture();
    ASSERT_TRUE(acquired.ok());
    SurfaceTexture st = std::move(acquired).value();
    auto enc = gpu.device.create_command_encoder();
    auto pass = enc.begin_render_pass({
        .label = "main-pass",
        .color_attachments = {RenderPassColorAttachment{.view = st.texture.create_view(),
                                                        .clear_value = {0.0, 1.0, 0.0, 1.0}}},
    });
    // The pass clears to green first; the red triangle then covers only the upper half.
    pass.set_pipeline(pipeline);
    pass.draw(3);
    pass.end();
    gpu.queue.submit(enc.finish());
    st.present();
    // Blocks until the frame's work has finished, before the caller samples the X server.
    gpu.device.poll(Maintain::Wait);
}

// Chooses SDL's video driver through SDL_VIDEODRIVER before SDL_Init; SDL_Quit runs in the
// destructor whether or not the init succeeded.
class SdlVideo {
public:
    explicit SdlVideo(const char* driver) {
        // The 1 replaces any value inherited from the environment.
        setenv("SDL_VIDEODRIVER", driver, 1);
        ok_ = SDL_Init(SDL_INIT_VIDEO) == 0;
    }
    ~SdlVideo() { SDL_Quit(); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace

// No handle means no surface, so creation fails with the surface message.
TEST(GpuCreate, WindowWithoutUsableHandleFailsWithTheSurfaceMessage) {
    auto r = Gpu::try_create(std::make_shared<NoHandleWindow>());
    ASSERT_FALSE(r.ok());
    // rfind starting at position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().rfind("no se pudo crear la superficie: ", 0), 0u) << r.error();
}

TEST(GpuCreate, DepthTextureSidesAreAtLeastOne) {
    auto inst = Instance::create({.flags = InstanceFlags::Validation});
    ASSERT_TRUE(inst);
    // Forces the fallback adapter, so the test needs no GPU hardware.
    auto adapter = inst->request_adapter({.force_fallback_adapter = true});
    ASSERT_TRUE(adapter);
    auto dq = adapter->request_device({.label = "engine-device"});
    ASSERT_TRUE(dq);
    // A 0 x 0 request yields a 1 x 1 texture rather than an invalid one.
    TextureView v = create_depth_texture(dq->device, 0, 0);
    ASSERT_TRUE(v.is_valid());
    EXPECT_EQ(v.texture().width(), 1u);
    EXPECT_EQ(v.texture().height(), 1u);
    EXPECT_EQ(v.texture().format(), TextureFormat::Depth32Float);
    EXPECT_EQ(v.texture().label(), "depth-texture");
    EXPECT_EQ(v.texture().usage(), TextureUsages::RenderAttachment | TextureUsages::TextureBinding);
    // Nonzero sides pass through unchanged.
    TextureView big = create_depth_texture(dq->device, 1280, 720);
    EXPECT_EQ(big.texture().width(), 1280u);
    EXPECT_EQ(big.texture().height(), 720u);
    // Waits for the device so every validation message has been counted.
    dq->device.poll(Maintain::Wait);
    EXPECT_EQ(inst->validation_message_count(), 0u);
}

TEST(GpuCreate, HeadlessContextRendersIntoATextureAndReadsItBack) {
    auto r = create_headless_gpu({.flags = InstanceFlags::Validation}, true);
    ASSERT_TRUE(r.ok()) << r.error();
    Gpu gpu = *r;
    EXPECT_EQ(gpu.device.label(), "engine-device");
    EXPECT_EQ(gpu.adapter.get_info().device_type, DeviceType::Cpu);
    // A 3 x 2 sRGB BGRA texture cleared to red; 1.0 and 0.0 encode exactly to 255 and 0, so the
    // bytes can be compared exactly.
    Texture t = gpu.device.create_texture({.label = "eye-color",
                                           .size = {3, 2, 1},
                                           .format = TextureFormat::Bgra8UnormSrgb,
                                           .usage = TextureUsages::RenderAttachment | TextureUsages::CopySrc});
    auto enc = gpu.device.create_command_encoder();
    enc.begin_render_pass({.label = "main-pass",
                           .color_attachments = {RenderPassColorAttachment{.view = t.create_view(),
                                                                           .clear_value = {1.0, 0.0, 0.0, 1.0}}}})
        .end();
    gpu.queue.submit(enc.finish());
    auto px = read_texture(gpu.device, gpu.queue, t);
    // 3 x 2 pixels at 4 bytes each gives 24 bytes, rows packed without padding.
    ASSERT_EQ(px.size(), 3u * 2 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        EXPECT_EQ(px[i + 0], 0);    // blue
        // BGRA order puts red in the third byte.
        EXPECT_EQ(px[i + 2], 255);  // red
        EXPECT_EQ(px[i + 3], 255);
    }
    EXPECT_EQ(gpu.instance.validation_message_count(), 0u);
}

// The back ends the caller asks for and those QV_GPU_BACKEND allows both
// count: the GPU comes up on one that both allow, or not at all.
TEST(GpuCreate, TakesABackEndThatTheCallerAndTheEnvironmentBothAllow) {
    // A private X server; DISPLAY points SDL and the GPU layer at it.
    rhi_test::Xvfb x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    SdlVideo video("x11");
    ASSERT_TRUE(video.ok()) << SDL_GetError();
    // The "all" cases show the preference: with nothing set Vulkan is taken, with "gl" set GL is
    // taken. "vulkan" with only GL asked leaves no back end allowed by both.
    struct Case {
        const char* environment;  // QV_GPU_BACKEND, null: unset
        Backends asked;
        std::optional<Backend> taken;  // none: the adapter message
    } cases[] = {
        {nullptr, Backends::Gl, Backend::Gl},
        {nullptr, Backends::Vulkan, Backend::Vulkan},
        {nullptr, Backends::All, Backend::Vulkan},
        {"gl", Backends::All, Backend::Gl},
        {"vulkan", Backends::Gl, std::nullopt},
    };
    // The test's own setting comes back however the test ends.
    struct Restore {
        std::optional<std::string> value;
        // Restores QV_GPU_BACKEND when the test leaves by any path, an ASSERT's early return
        // included.
        ~Restore() {
            if (value)
                setenv("QV_GPU_BACKEND", value->c_str(), 1);
            else
                unsetenv("QV_GPU_BACKEND");
        }
    } restore{std::getenv("QV_GPU_BACKEND") ? std::optional<std::string>(std::getenv("QV_GPU_BACKEND"))
                                            : std::nullopt};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QV_GPU_BACKEND=") + (c.environment ? c.environment : "(unset)") + ", asked for " +
                     (c.asked == Backends::All ? "all" : c.asked == Backends::Gl ? "gl" : "vulkan"));
        // Set for every case, so no case inherits the previous case's value.
        if (c.environment)
            setenv("QV_GPU_BACKEND", c.environment, 1);
        else
            unsetenv("QV_GPU_BACKEND");
        // Each case gets a fresh window, released at the end of its iteration.
        auto window = SdlWindow::create("engine-rhi-test", 64, 48);
        ASSERT_TRUE(window) << SDL_GetError();
        auto r = Gpu::try_create(window, {.backends = c.asked});
        // A case with no back end expects the adapter error and nothing else.
        if (!c.taken) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "no se encontró un adaptador de GPU compatible");
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->gpu.adapter.get_info().backend, *c.taken);
        EXPECT_EQ(r->gpu.device.error_count(), 0u);
    }
}

namespace {

// Walks every loaded shared object; the callback returns 0 so the walk goes on, and any name
// containing libEGL counts.
bool egl_loaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libEGL")) *static_cast<bool*>(out) = true;
            return 0;
        },
        &found);
    return found;
}

}  // namespace

// A start on Vulkan leaves EGL alone: no GL driver is loaded or probed.
TEST(GpuCreate, AVulkanStartNeverLoadsEgl) {
    rhi_test::Xvfb x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QV_GPU_BACKEND", "vulkan", 1);
    SdlVideo video("x11");
    ASSERT_TRUE(video.ok()) << SDL_GetError();
    auto window = SdlWindow::create("engine-rhi-test", 64, 48);
    ASSERT_TRUE(window) << SDL_GetError();
    // Checked first, so the final check can only catch EGL loaded by the GPU layer.
    ASSERT_FALSE(egl_loaded()) << "the window alone loaded EGL";
    {
        // The inner scope releases the GPU and surface before the final check.
        auto r = Gpu::try_create(window);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->gpu.adapter.get_info().backend, Backend::Vulkan);
        EXPECT_EQ(frame(r->gpu, r->surface, *window, {0, 1, 0, 1}), FrameResult::Presented);
        r->gpu.device.poll(Maintain::Wait);
    }
    // Covers creation, one presented frame and teardown.
    EXPECT_FALSE(egl_loaded());
}

TEST(WindowSurface, X11WindowPresentsFramesAndFollowsResizes) {
    rhi_test::Xvfb x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    SdlVideo video("x11");
    ASSERT_TRUE(video.ok()) << SDL_GetError();
    auto window = SdlWindow::create("engine-rhi-test", 320, 240);
    ASSERT_TRUE(window) << SDL_GetError();
    // SDL's x11 driver must hand out an Xlib handle for this test to mean anything.
    ASSERT_TRUE(std::holds_alternative<XlibWindowHandle>(window->native_handle()));

    // Read inside the scope and checked after it, once the GPU and surface have been released.
    std::uint64_t validation = 0;
    {
        auto r = Gpu::try_create(window, {.flags = InstanceFlags::Validation});
        ASSERT_TRUE(r.ok()) << r.error();
        Gpu gpu = r->gpu;
        Surface surface = r->surface;
        EXPECT_EQ(gpu.device.label(), "engine-device");

        SurfaceCapabilities caps = surface.surface.get_capabilities(gpu.adapter);
        ASSERT_FALSE(caps.formats.empty());
        // The format is the one choose_surface_format picks from the surface's own list, and it
        // must be sRGB.
        EXPECT_EQ(surface.config.format, choose_surface_format(caps.formats));
        EXPECT_TRUE(is_srgb(surface.config.format));
        EXPECT_EQ(surface.config.usage, TextureUsages::RenderAttachment);
        EXPECT_EQ(surface.config.width, 320u);
        EXPECT_EQ(surface.config.height, 240u);
        EXPECT_EQ(surface.config.present_mode, PresentMode::Fifo);
        EXPECT_EQ(surface.config.desired_maximum_frame_latency, 2u);
        ASSERT_FALSE(caps.alpha_modes.empty());
        // The first alpha mode the surface supports is taken.
        EXPECT_EQ(surface.config.alpha_mode, caps.alpha_modes.front());
        EXPECT_TRUE(surface.config.view_formats.empty());

        // Several frames; the last colour reaches the X server.
        for (int i = 0; i < 6; ++i) {
            Extent3d size;
            // Every frame's texture has the window's 320 x 240 size.
            EXPECT_EQ(frame(gpu, surface, *window, {0.0, 1.0, 0.0, 1.0}, &size), FrameResult::Presented);
            EXPECT_EQ(size.width, 320u);
            EXPECT_EQ(size.height, 240u);
        }
        gpu.device.poll(Maintain::Wait);
        // The X window id, used to read pixels from the server.
        auto xw = std::get<XlibWindowHandle>(window->native_handle()).window;
        std::optional<std::uint32_t> pixel;
        // Presentation reaches the X server asynchronously, so the read is retried until the
        // colour appears; the EXPECT below reports the last value read.
        rhi_test::wait_until(
            [&] {
                pixel = rhi_test::x11_pixel(x.display(), xw, 160, 120);
                return pixel == 0x00FF00u;
            },
            std::chrono::milliseconds(20));
        EXPECT_EQ(pixel, std::optional<std::uint32_t>(0x00FF00u));

        // Linear 0.5 reaches the window sRGB-encoded (187.5), not as 127.
        auto encoded = [](std::optional<std::uint32_t> p) {
            if (!p) return false;
            for (int shift : {0, 8, 16}) {
                std::uint32_t c = (*p >> shift) & 0xFF;
                if (c != 187 && c != 188) return false;
            }
            return true;
        };
        // Frame results are not checked here; the pixel read below is the test.
        for (int i = 0; i < 3; ++i) frame(gpu, surface, *window, {0.5, 0.5, 0.5, 1.0});
        gpu.device.poll(Maintain::Wait);
        rhi_test::wait_until(
            [&] {
                pixel = rhi_test::x11_pixel(x.display(), xw, 160, 120);
                return encoded(pixel);
            },
            std::chrono::milliseconds(20));
        EXPECT_TRUE(encoded(pixel)) << std::hex << pixel.value_or(0);

        // The upper half of the frame is the upper half of the window.
        frame_red_over_green(gpu, surface);
        // Rows 40 and 200 lie in the upper and lower halves of the 240-pixel window.
        std::optional<std::uint32_t> top, bottom;
        rhi_test::wait_until(
            [&] {
                top = rhi_test::x11_pixel(x.display(), xw, 160, 40);
                bottom = rhi_test::x11_pixel(x.display(), xw, 160, 200);
                return top == 0xFF0000u && bottom == 0x00FF00u;
            },
            std::chrono::milliseconds(20));
        EXPECT_EQ(top, std::optional<std::uint32_t>(0xFF0000u)) << "upper half";
        EXPECT_EQ(bottom, std::optional<std::uint32_t>(0x00FF00u)) << "lower half";

        // Steady frames create no Vulkan objects and allocate no memory.
        DeviceCounters before = gpu.device.counters();
        for (int i = 0; i < 20; ++i) frame(gpu, surface, *window, {0.0, 0.0, 1.0, 1.0});
        DeviceCounters after = gpu.device.counters();
        EXPECT_EQ(after.objects_created, before.objects_created);
        EXPECT_EQ(after.memory_allocations, before.memory_allocations);

        // Resize: within a few frames the surface hands out textures of the
        // new size that fit the window, and they reach the X server.
        window->set_size(480, 360);
        // Starts at zero and suboptimal starts true, so the wait cannot succeed before a frame
        // reports.
        Extent3d size{};
        bool suboptimal = true;
        // Each try reconfigures when the window and configuration differ, then presents a frame;
        // the wait ends once a texture is 480 x 360 and not suboptimal.
        rhi_test::wait_until(
            [&] {
                PhysicalSize s = window->inner_size();
                if (s.width != surface.config.width || s.height != surface.config.height) {
                    // What the shell does on a resize event.
                    surface.config.width = s.width;
                    surface.config.height = s.height;
                    surface.reconfigure(gpu.device);
                }
                frame(gpu, surface, *window, {1.0, 0.0, 0.0, 1.0}, &size, &suboptimal);
                return size.width == 480 && size.height == 360 && !suboptimal;
            },
            std::chrono::milliseconds(10));
        EXPECT_EQ(size.width, 480u);
        EXPECT_EQ(size.height, 360u);
        EXPECT_FALSE(suboptimal) << "the swapchain does not match the window";
        // One more frame at the new size must present without reconfiguring.
        EXPECT_EQ(frame(gpu, surface, *window, {1.0, 0.0, 0.0, 1.0}), FrameResult::Presented);
        gpu.device.poll(Maintain::Wait);
        // Near the new corner, outside the old 320 x 240.
        std::optional<std::uint32_t> corner;
        rhi_test::wait_until(
            [&] {
                // (470, 350) lies inside 480 x 360 but outside 320 x 240, so red there can only
                // come from a frame of the new size.
                corner = rhi_test::x11_pixel(x.display(), xw, 470, 350);
                return corner == 0xFF0000u;
            },
            std::chrono::milliseconds(20));
        EXPECT_EQ(corner, std::optional<std::uint32_t>(0xFF0000u));
        EXPECT_EQ(gpu.device.error_count(), 0u);
        gpu.device.poll(Maintain::Wait);
        validation = gpu.instance.validation_message_count();
    }
    EXPECT_EQ(validation, 0u) << "the Vulkan validation layer reported problems (see the log)";
}

TEST(WindowSurface, WaylandWindowThroughNestedWestonPresents) {
    rhi_test::Xvfb x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    rhi_test::NestedWeston weston(x.display());
    // Skips rather than fails when Weston cannot start.
    if (!weston.running()) GTEST_SKIP() << "weston could not start nested in Xvfb; no Wayland test";
    // SDL's Wayland driver finds the compositor's socket through these two variables.
    setenv("XDG_RUNTIME_DIR", weston.runtime_dir().c_str(), 1);
    setenv("WAYLAND_DISPLAY", weston.socket().c_str(), 1);
    setenv("SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "0", 1);  // no client-side decorations needed
    SdlVideo video("wayland");
    ASSERT_TRUE(video.ok()) << SDL_GetError();
    auto window = SdlWindow::create("engine-rhi-wayland", 256, 192);
    ASSERT_TRUE(window) << SDL_GetError();
    // Must be a Wayland handle, or the GPU would not be using a Wayland surface.
    ASSERT_TRUE(std::holds_alternative<WaylandWindowHandle>(window->native_handle()));
    std::uint64_t validation = 0;
    {
        auto r = Gpu::try_create(window, {.flags = InstanceFlags::Validation});
        ASSERT_TRUE(r.ok()) << r.error();
        Gpu gpu = r->gpu;
        Surface surface = r->surface;
        EXPECT_TRUE(is_srgb(surface.config.format));
        EXPECT_EQ(surface.config.width, 256u);
        EXPECT_EQ(surface.config.height, 192u);
        // Frames until six have been presented (a busy compositor may make one wait).
        int presented = 0;
        // Only presented frames count; Reconfigured or Skipped frames are simply retried.
        // SDL_PumpEvents handles pending window events between tries.
        rhi_test::wait_until([&] {
            Extent3d size;
            if (frame(gpu, surface, *window, {0.2, 0.4, 0.6, 1.0}, &size) == FrameResult::Presented) {
                ++presented;
                // Only the width is checked for each presented frame.
                EXPECT_EQ(size.width, 256u);
            }
            SDL_PumpEvents();
            return presented >= 6;
        });
        EXPECT_GE(presented, 6);
        EXPECT_EQ(gpu.device.error_count(), 0u);
        gpu.device.poll(Maintain::Wait);
        validation = gpu.instance.validation_message_count();
    }
    EXPECT_EQ(validation, 0u);
}
