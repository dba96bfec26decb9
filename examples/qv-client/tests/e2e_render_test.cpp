// End-to-end drawing: the real client under Xvfb draws a plugin's UI
// rectangle, world sprite and cube where the camera rules put them, also
// after the window changes size; the shell keeps the renderer's targets at
// the surface's size through a minimise-like resize to 0 x 0; and the
// overlay's GPU line follows whether the adapter has timestamp queries.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "e2e_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// This program runs the whole shell in-process. What SDL, X11 and the Vulkan
// driver keep after they shut down cannot be matched against the leak
// suppressions once the loader has unloaded the driver, so the program is
// not leak-checked at exit, like the client in the spawned runs; the unit
// tests check our own leaks on a device that stays loaded.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif
#include "engine_core/log.hpp"
#include "engine_editor/testing/text_capture.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/logging.hpp"
#include "engine_platform/window.hpp"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// The 64 bytes of a 4x4 identity matrix, as a WAT data string.
std::string identity_matrix_data() {
    std::string out;
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out += c == r ? "\\00\\00\\80\\3f" : "\\00\\00\\00\\00";
    return out;
}

// Every frame: black background; a red UI rect at (20, 360) of 120 x 80
// pixels (clear of the overlay's panel at the top left); a green 2 x 2 world sprite centred at (3, 2) with a 2-D camera on
// the origin 10 units high; a blue emissive unit cube at the origin seen from
// (0, 0, 5) with a 60 degree field of view.
std::string scene_plugin() {
    return R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (import "env" "host_draw_rect" (func $rect (param f32 f32 f32 f32 f32 f32 f32 f32)))
  (import "env" "host_set_camera2d" (func $cam2d (param f32 f32 f32)))
  (import "env" "host_draw_sprite" (func $sprite (param f32 f32 f32 f32 f32 f32 f32 f32 f32)))
  (import "env" "host_set_camera3d" (func $cam3d (param f32 f32 f32 f32 f32 f32 f32)))
  (import "env" "host_draw_mesh" (func $mesh (param i32 i32 f32 f32 f32 f32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) ")" + identity_matrix_data() + R"(")
  (func (export "update")
    (call $clear (f32.const 0) (f32.const 0) (f32.const 0))
    (call $rect (f32.const 20) (f32.const 360) (f32.const 120) (f32.const 80)
                (f32.const 1) (f32.const 0) (f32.const 0) (f32.const 1))
    (call $cam2d (f32.const 0) (f32.const 0) (f32.const 10))
    (call $sprite (f32.const 3) (f32.const 2) (f32.const 2) (f32.const 2) (f32.const 0)
                  (f32.const 0) (f32.const 1) (f32.const 0) (f32.const 1))
    (call $cam3d (f32.const 0) (f32.const 0) (f32.const 5) (f32.const 0) (f32.const 0) (f32.const 0) (f32.const 60))
    (call $mesh (i32.const 0) (i32.const 0) (f32.const 0) (f32.const 0) (f32.const 1) (f32.const 1) (i32.const 1))))
)";
}

bool is_colour(const std::optional<std::array<int, 3>>& px, std::array<int, 3> want) {
    if (!px) return false;
    for (int i = 0; i < 3; ++i)
        if (std::abs((*px)[i] - want[i]) > 2) return false;
    return true;
}

// Where the scene's three things are for a window of w x h, by the camera
// rules: UI pixels from the top left; world units y up, h / 10 pixels each,
// centred on the window; the cube in the middle.
struct Spot {
    const char* what;
    int x, y;
    std::array<int, 3> colour;
};
std::vector<Spot> expected_spots(int w, int h) {
    const double unit = h / 10.0;
    const int sprite_x = int(std::lround(w / 2.0 + 3.0 * unit)), sprite_y = int(std::lround(h / 2.0 - 2.0 * unit));
    // The front face spans g x 0.5 / 4.5 of the half-height around the centre.
    const double cube_half = (1.0 / std::tan(0.5235988)) * 0.5 / 4.5 * (h / 2.0);
    return {
        {"ui rect", 80, 400, {255, 0, 0}},
        {"ui rect corner", 21, 361, {255, 0, 0}},
        {"beside the ui rect", 142, 400, {0, 0, 0}},
        {"below the ui rect", 80, 442, {0, 0, 0}},
        {"world sprite", sprite_x, sprite_y, {0, 255, 0}},
        {"world sprite edge", sprite_x + int(unit) - 2, sprite_y - int(unit) + 2, {0, 255, 0}},
        {"above the world sprite", sprite_x, sprite_y - int(unit) - 3, {0, 0, 0}},
        {"cube", w / 2, h / 2, {0, 0, 255}},
        {"cube edge", w / 2 + int(cube_half) - 2, h / 2 + int(cube_half) - 2, {0, 0, 255}},
        {"beside the cube", w / 2 + int(cube_half) + 3, h / 2, {0, 0, 0}},
    };
}

// Waits until every spot shows its colour; returns the spots that do not.
std::string wrong_spots(const Xvfb& x, int w, int h) {
    std::string wrong;
    for (const Patience wait; !wait.over();) {
        wrong.clear();
        for (const Spot& s : expected_spots(w, h)) {
            const auto px = window_pixel(x, "Quorvane", s.x, s.y);
            if (!is_colour(px, s.colour)) {
                wrong += std::string(s.what) + " at (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ") is ";
                wrong += px ? std::to_string((*px)[0]) + "," + std::to_string((*px)[1]) + "," + std::to_string((*px)[2])
                            : std::string("unreadable");
                wrong += "; ";
            }
        }
        if (wrong.empty()) return wrong;
        std::this_thread::sleep_for(50ms);
    }
    return wrong;
}

// The spawned client's log is checked by ClientTest; what the GPU layer logs
// in this process, where the shell runs for the in-process tests, is checked
// the same way, in the lines the client writes.
class RenderE2E : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        engine_platform::init_logging();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(in_process_log);
        sink->set_pattern("[%H:%M:%S.%e %^%l%$ %n] %v");  // the client's own
        capture.emplace(sink);
    }
    void TearDown() override {
        capture.reset();
        const auto problems = gpu_layer_problems(in_process_log.str());
        EXPECT_TRUE(problems.empty()) << "the GPU layer reported " << problems.size() << " problems, the first:\n"
                                      << (problems.empty() ? "" : problems.front());
        ClientTest::TearDown();
    }

    // The in-process shell's windows open on this test's X server.
    void open_display() {
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        ::setenv("SDL_VIDEODRIVER", "x11", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
    }
    static engine_platform::Config small_window() {
        engine_platform::Config config;
        config.title = "Quorvane";
        config.width = 320;
        config.height = 200;
        return config;
    }

    std::ostringstream in_process_log;
    std::optional<engine_core::log::SinkHandle> capture;
};

}  // namespace

TEST_F(RenderE2E, RectSpriteAndCubeLandOnTheirPixelsAlsoAfterAResize) {
    write_root(run.root, {{"scene", scene_plugin()}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("plugin cargado: scene")) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane"));
    auto size = window_size(xvfb, "Quorvane");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(wrong_spots(xvfb, size->first, size->second), "") << run.log();

    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowsize --sync 720 480"));
    for (const Patience wait; !wait.over();) {
        size = window_size(xvfb, "Quorvane");
        if (size && size->first == 720 && size->second == 480) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(size, (std::pair{720, 480}));
    EXPECT_EQ(wrong_spots(xvfb, 720, 480), "") << run.log();

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

namespace {

// A game that draws one UI rect every frame, clear of the overlay's panel.
class RectGame final : public engine_platform::Game {
public:
    void init() override {}
    void update(engine_core::FrameCtx& ctx) override {
        ctx.render_list.clear_color = {0.0f, 0.0f, 0.0f, 1.0f};
        ctx.render_list.ui_rects.push_back({{1.0f, 0.0f, 0.0f, 1.0f}, {150.0f, 100.0f, 50.0f, 30.0f}});
    }
};

// One frame of the in-process shell as the event loop runs it, waited for.
void run_frame(engine_platform::App& app, engine_platform::EventLoop& loop) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    engine_platform::WindowEvent redraw;
    redraw.kind = engine_platform::WindowEvent::Kind::RedrawRequested;
    app.window_event(loop, redraw);
    app.runtime->gpu.device.poll(engine_rhi::Maintain::Wait);
}

}  // namespace

// A minimised window reports 0 x 0. The surface cannot be configured at 0
// and keeps its size, so the renderer's depth and eye targets must keep it
// too, or every frame pairs the old-size surface texture with 1 x 1 targets.
TEST_F(RenderE2E, ResizeToZeroKeepsTheRendererAtTheSurfaceSize) {
    ASSERT_NO_FATAL_FAILURE(open_display());
    {
        const engine_platform::Config config = small_window();
        engine_platform::EventLoop loop;
        engine_platform::App app(config, std::make_unique<RectGame>(), nullptr);
        app.resumed(loop);
        ASSERT_TRUE(app.runtime.has_value());
        engine_platform::Runtime& rt = *app.runtime;
        rt.editor->visible = false;  // the small window would be all panel
        auto frame = [&] { run_frame(app, loop); };
        auto resized = [&](std::uint32_t w, std::uint32_t h) {
            engine_platform::WindowEvent e;
            e.kind = engine_platform::WindowEvent::Kind::Resized;
            e.width = w;
            e.height = h;
            app.window_event(loop, e);
        };
        auto targets_match_surface = [&] {
            const std::uint32_t w = rt.surface.config.width, h = rt.surface.config.height;
            for (const engine_rhi::TextureView* v : {&rt.renderer->main_depth, &rt.renderer->right_depth,
                                                     &rt.renderer->composite_depth, &rt.renderer->eye_left,
                                                     &rt.renderer->eye_right}) {
                const engine_rhi::Texture t = v->texture();
                if (t.width() != w || t.height() != h) return false;
            }
            return true;
        };
        frame();
        const std::uint32_t w = rt.surface.config.width, h = rt.surface.config.height;
        ASSERT_GT(w, 1u);
        const std::uint64_t errors = rt.gpu.device.error_count();

        resized(0, 0);
        EXPECT_EQ(rt.surface.config.width, w);
        EXPECT_EQ(rt.surface.config.height, h);
        EXPECT_TRUE(targets_match_surface());
        for (int i = 0; i < 3; ++i) frame();
        EXPECT_EQ(rt.gpu.device.error_count(), errors) << "frames after the 0 x 0 resize";
        const auto px = window_pixel(xvfb, "Quorvane", 175, 115);
        EXPECT_TRUE(is_colour(px, {255, 0, 0})) << (px ? (*px)[0] : -1) << "," << (px ? (*px)[1] : -1) << ","
                                                << (px ? (*px)[2] : -1);

        resized(w, h);  // restored
        EXPECT_TRUE(targets_match_surface());
        SDL_SetWindowSize(rt.window->sdl(), 240, 160);
        resized(240, 160);
        EXPECT_EQ(rt.surface.config.width, 240u);
        EXPECT_TRUE(targets_match_surface());
        for (int i = 0; i < 3; ++i) frame();
        EXPECT_EQ(rt.gpu.device.error_count(), errors);
        bool red = false;
        for (int i = 0; i < 50 && !red; ++i) {
            frame();
            red = is_colour(window_pixel(xvfb, "Quorvane", 175, 115), {255, 0, 0}) &&
                  is_colour(window_pixel(xvfb, "Quorvane", 205, 115), {0, 0, 0});
        }
        EXPECT_TRUE(red);
    }
    SDL_Quit();
}

// Without timestamp queries the renderer makes no timer and the overlay's
// GPU line says the adapter has none; with them the line shows the passes'
// times once the first frames are measured.
TEST_F(RenderE2E, TheOverlaysGpuLineFollowsTheAdaptersTimestampQueries) {
    ASSERT_NO_FATAL_FAILURE(open_display());
    struct Case {
        const char* timestamps;  // QV_GPU_TIMESTAMPS, null: unset
        bool timer;
        const char* line;  // how the line under "GPU" starts
    } cases[] = {
        {"off", false, "sin timestamps en este adapter"},
        {nullptr, true, "sombras: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamps ? c.timestamps : "timestamps on");
        if (c.timestamps)
            ::setenv("QV_GPU_TIMESTAMPS", c.timestamps, 1);
        else
            ::unsetenv("QV_GPU_TIMESTAMPS");
        engine_platform::Config config;
        config.title = "Quorvane";
        engine_platform::EventLoop loop;
        engine_platform::App app(config, std::make_unique<RectGame>(), nullptr);
        app.resumed(loop);
        ASSERT_TRUE(app.runtime.has_value());
        engine_platform::Runtime& rt = *app.runtime;
        EXPECT_EQ(rt.gpu.device.has_feature(engine_rhi::Features::TimestampQuery), c.timer);
        EXPECT_EQ(rt.renderer->timer.has_value(), c.timer);
        editor_test::TextCapture capture(rt.editor->ctx.get());
        // The times of a frame reach the overlay a frame or more later.
        std::string line;
        for (int i = 0; i < 20 && line.rfind(c.line, 0) != 0; ++i) {
            run_frame(app, loop);
            const auto lines = capture.lines();
            const auto gpu = std::find(lines.begin(), lines.end(), "GPU");
            line = gpu != lines.end() && gpu + 1 != lines.end() ? *(gpu + 1) : "";
        }
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line << "\n" << capture.text;
    }
    ::unsetenv("QV_GPU_TIMESTAMPS");
    SDL_Quit();
}

namespace {

// Counts the frames in which F went down and sums the look motion it saw.
class PressCountingGame final : public engine_platform::Game {
public:
    void init() override {}
    void update(engine_core::FrameCtx& ctx) override {
        if (ctx.input.keys_pressed.contains(engine_core::input::Key::F)) ++presses;
        motion += ctx.input.mouse_delta.x;
        ctx.render_list.clear_color = {0.0f, 0.0f, 0.0f, 1.0f};
    }
    int presses = 0;
    float motion = 0.0f;
};

}  // namespace

// A frame whose surface texture cannot be acquired (here: the window took
// another size, which the surface learns only at acquisition) draws nothing,
// but the game's update has run: its key presses and motion were seen and
// must not be seen again by the next frame.
TEST_F(RenderE2E, APressDuringAFrameThatCannotDrawIsSeenOnce) {
    ASSERT_NO_FATAL_FAILURE(open_display());
    {
        const engine_platform::Config config = small_window();
        engine_platform::EventLoop loop;
        auto game = std::make_unique<PressCountingGame>();
        PressCountingGame& seen = *game;
        engine_platform::App app(config, std::move(game), nullptr);
        app.resumed(loop);
        ASSERT_TRUE(app.runtime.has_value());
        engine_platform::Runtime& rt = *app.runtime;
        run_frame(app, loop);

        // The window grows with no resize event handed to the app.
        SDL_SetWindowSize(rt.window->sdl(), 400, 260);
        for (const Patience wait; !wait.over() && rt.window->inner_size().width != 400;) {
            SDL_PumpEvents();
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(rt.window->inner_size().width, 400u);
        engine_platform::WindowEvent key;
        key.kind = engine_platform::WindowEvent::Kind::KeyboardInput;
        key.scancode = SDL_SCANCODE_F;
        key.pressed = true;
        app.window_event(loop, key);
        app.device_event({engine_platform::DeviceEvent::Kind::MouseMotion, 30.0, 0.0});
        ASSERT_EQ(rt.surface.config.width, 320u);
        run_frame(app, loop);
        // A skipped frame reconfigures the surface to the window's size. GL's
        // surface goes out of date when the window's size changes; Mesa's
        // software Vulkan surface on X11 takes the new size without that.
        if (rt.surface.config.width != 400u && rt.gpu.adapter.get_info().backend == engine_rhi::Backend::Vulkan)
            GTEST_SKIP() << "this Vulkan surface does not go out of date when the window changes size";
        EXPECT_EQ(rt.surface.config.width, 400u) << "the frame was not skipped at acquisition";
        for (int i = 0; i < 3; ++i) run_frame(app, loop);
        EXPECT_EQ(seen.presses, 1);
        EXPECT_FLOAT_EQ(seen.motion, 30.0f);
    }
    SDL_Quit();
}
