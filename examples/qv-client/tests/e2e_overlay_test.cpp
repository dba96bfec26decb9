// End-to-end runs of the debug overlay in the real client under Xvfb: shown
// at start, toggled by F1 in place, and keeping the clicks made on it.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Clears the frame to pure red and logs "tick" in every frame, "click" in
// every frame in which the left mouse button went down and "w" in every
// frame in which W did.
const char* RED_CLICKS = R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (import "env" "host_mouse_pressed" (func $pressed (param i32) (result i32)))
  (import "env" "host_key_pressed" (func $key (param i32) (result i32)))
  (import "env" "host_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "click")
  (data (i32.const 8) "tick")
  (data (i32.const 16) "w")
  (func (export "update")
    (call $clear (f32.const 1) (f32.const 0) (f32.const 0))
    (call $log (i32.const 8) (i32.const 4))
    (if (call $pressed (i32.const 0)) (then (call $log (i32.const 0) (i32.const 5))))
    (if (call $key (i32.const 0)) (then (call $log (i32.const 16) (i32.const 1))))))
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
        // Until the first frame is presented the window holds no picture,
        // which is not red either.
        ASSERT_EQ(wait_pixel(900, 600, true), kRed) << run.log();
    }
    // Waits until the pixel is (or is not) red; returns its last colour.
    std::array<int, 3> wait_pixel(int x, int y, bool red) {
        std::optional<std::array<int, 3>> px;
        const auto end = std::chrono::steady_clock::now() + kEventLimit;
        do {
            px = window_pixel(xvfb, "Quorvane", x, y);
            if (px && ((*px == kRed) == red)) break;
            std::this_thread::sleep_for(25ms);
        } while (std::chrono::steady_clock::now() < end);
        return px.value_or(std::array<int, 3>{-1, -1, -1});
    }
    // Waits until the plugin has run `n` more updates. An event sent before
    // is handled by the loop before the first or the second of them, and
    // the frame of each update draws the overlay before the loop takes the
    // next events: after `n` updates, `n` - 1 whole frames have seen it.
    bool frames_pass(std::size_t n) {
        const std::size_t target = count_of(run.log(), "[plugin] tick") + n;
        const auto end = std::chrono::steady_clock::now() + kEventLimit;
        do {
            if (count_of(run.log(), "[plugin] tick") >= target) return true;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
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
    // Once the overlay is on screen its window has been laid out (the GUI
    // measures a new window unseen in its first frame), so the GUI wants the
    // mouse from the first frame that sees the pointer over it.
    ASSERT_NE(wait_pixel(40, 60, false), kRed) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "search --sync --onlyvisible --name Quorvane mousemove --window %1 40 60"));
    ASSERT_TRUE(frames_pass(2)) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "click 1"));
    // Away from it the GUI lets go of the mouse after a frame. That frame
    // comes after the first click, so a click that reached the plugin would
    // be in the log by then.
    ASSERT_TRUE(xdotool(xvfb, "search --sync --onlyvisible --name Quorvane mousemove --window %1 800 500"));
    ASSERT_TRUE(frames_pass(2)) << run.log();
    EXPECT_EQ(count_of(run.log(), "[plugin] click"), 0u) << run.log();

    ASSERT_TRUE(xdotool(xvfb, "click 1"));
    EXPECT_TRUE(run.wait_for("[plugin] click")) << run.log();
    ASSERT_TRUE(frames_pass(2)) << run.log();
    EXPECT_EQ(count_of(run.log(), "[plugin] click"), 1u) << run.log();

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

// While the GUI drags its window it holds the keyboard too; a key pressed
// then stays with the overlay. Once the drag ends keys reach the plugin.
TEST_F(OverlayE2E, KeysTheOverlayTakesDoNotReachThePlugin) {
    ASSERT_NE(wait_pixel(40, 60, false), kRed) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "search --sync --onlyvisible --name Quorvane mousemove --window %1 40 60"));
    ASSERT_TRUE(frames_pass(2)) << run.log();
    // The first frame that sees the press starts the drag at its end; the
    // next one has the GUI want the keyboard.
    ASSERT_TRUE(xdotool(xvfb, "mousedown 1"));
    ASSERT_TRUE(frames_pass(3)) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "key w"));
    ASSERT_TRUE(frames_pass(2)) << run.log();
    EXPECT_EQ(count_of(run.log(), "[plugin] w"), 0u) << run.log();

    ASSERT_TRUE(xdotool(xvfb, "mouseup 1"));
    ASSERT_TRUE(frames_pass(3)) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "key w"));
    EXPECT_TRUE(run.wait_for("[plugin] w")) << run.log();

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}
