// End-to-end runs of the debug overlay in the real client under Xvfb: shown
// at start, toggled by F1 in place, and keeping the clicks made on it.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Clears the frame to pure red and logs "click" in every frame in which the
// left mouse button went down.
const char* RED_CLICKS = R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (import "env" "host_mouse_pressed" (func $pressed (param i32) (result i32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "click")
  (func (export "update")
    (call $clear (f32.const 1) (f32.const 0) (f32.const 0))
    (if (call $pressed (i32.const 0)) (then (call $log (i32.const 0) (i32.const 5))))))
)";

constexpr std::array<int, 3> kRed{255, 0, 0};

class OverlayE2E : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped()) return;
        write_root(run.root, {{"clicks", RED_CLICKS}});
        start_client(run, xvfb);
        ASSERT_TRUE(run.wait_for("plugin cargado: clicks")) << run.log();
        ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowfocus --sync"));
    }
    void TearDown() override {
        if (run.log_path.empty()) return;
        const auto problems = gpu_layer_problems(run.log());
        EXPECT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
    }
    // Waits until the pixel is (or is not) red; returns its last colour.
    std::array<int, 3> wait_pixel(int x, int y, bool red) {
        std::optional<std::array<int, 3>> px;
        for (int i = 0; i < 200; ++i) {
            px = window_pixel(xvfb, "Quorvane", x, y);
            if (px && ((*px == kRed) == red)) break;
            std::this_thread::sleep_for(25ms);
        }
        return px.value_or(std::array<int, 3>{-1, -1, -1});
    }
    // Waits until the client has drawn `n` more frames, seen as changes of
    // the overlay's frame-time line; a loaded machine may take far longer
    // than the usual frame for them.
    void wait_frames(int n) {
        auto last = window_pixels(xvfb, "Quorvane", 20, 34, 220, 18);
        for (int i = 0; i < 1000 && n > 0; ++i) {
            std::this_thread::sleep_for(10ms);
            auto now = window_pixels(xvfb, "Quorvane", 20, 34, 220, 18);
            if (now != last) --n;
            last = std::move(now);
        }
    }
};

}  // namespace

TEST_F(OverlayE2E, ShownAtStartAndToggledByF1InPlace) {
    // The window starts at (12, 12): its inside differs from the scene, its
    // left and upper surroundings and the far corner are the scene.
    EXPECT_NE(wait_pixel(40, 60, false), kRed) << run.log();
    EXPECT_EQ(wait_pixel(6, 60, true), kRed);
    EXPECT_EQ(wait_pixel(40, 6, true), kRed);
    EXPECT_EQ(wait_pixel(900, 600, true), kRed);

    ASSERT_TRUE(xdotool(xvfb, "key F1"));
    EXPECT_EQ(wait_pixel(40, 60, true), kRed) << "the top-left region shows the scene once hidden";
    EXPECT_EQ(wait_pixel(14, 14, true), kRed);

    ASSERT_TRUE(xdotool(xvfb, "key F1"));
    EXPECT_NE(wait_pixel(40, 60, false), kRed) << "shown again";
    EXPECT_EQ(wait_pixel(6, 60, true), kRed) << "at the same place";
    EXPECT_EQ(wait_pixel(40, 6, true), kRed);

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

TEST_F(OverlayE2E, ClickOnTheOverlayStaysThereAClickElsewhereReachesThePlugin) {
    ASSERT_NE(wait_pixel(40, 60, false), kRed) << run.log();
    // Over the overlay: the GUI wants the mouse from the next frame on.
    ASSERT_TRUE(xdotool(xvfb, "search --sync --onlyvisible --name Quorvane mousemove --window %1 40 60"));
    wait_frames(2);
    ASSERT_TRUE(xdotool(xvfb, "click 1"));
    wait_frames(3);  // the frames in which the click would reach the plugin
    EXPECT_EQ(count_of(run.log(), "[plugin] click"), 0u) << run.log();

    ASSERT_TRUE(xdotool(xvfb, "search --sync --onlyvisible --name Quorvane mousemove --window %1 800 500"));
    wait_frames(2);
    ASSERT_TRUE(xdotool(xvfb, "click 1"));
    EXPECT_TRUE(run.wait_for("[plugin] click")) << run.log();
    EXPECT_EQ(count_of(run.log(), "[plugin] click"), 1u) << run.log();

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

