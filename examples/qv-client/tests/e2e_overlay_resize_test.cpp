// The debug overlay in the real client under Xvfb while the window shrinks
// to a single pixel and grows back: the overlay returns whole to its place.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Clears every frame to pure red.
const char* RED = R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (memory (export "memory") 1)
  (func (export "update") (call $clear (f32.const 1) (f32.const 0) (f32.const 0))))
)";

constexpr std::array<int, 3> kRed{255, 0, 0};

class OverlayResizeE2E : public ClientTest {
protected:
    // The first pixel that is not the red scene along a row (or a column)
    // of the window's top-left corner, as the X server holds it; -1 if none.
    int first_not_red(bool row, int at) {
        const auto px = row ? window_pixels(xvfb, "Quorvane", 0, at, 60, 1) : window_pixels(xvfb, "Quorvane", at, 0, 1, 60);
        for (std::size_t i = 0; i < px.size(); ++i)
            if (px[i] != kRed) return static_cast<int>(i);
        return -1;
    }
    // Waits until the window's inner size is w x h.
    bool sized(int w, int h) {
        for (const Patience wait; !wait.over();) {
            if (window_size(xvfb, "Quorvane") == std::pair{w, h}) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // Waits until the overlay's corner is at (x, y): the first pixel that is
    // not the scene is x along the row through its title bar and y down the
    // column through it. Returns the corner last seen.
    std::pair<int, int> corner_at(int x, int y) {
        std::pair<int, int> seen{-1, -1};
        for (const Patience wait; !wait.over();) {
            seen = {first_not_red(true, 20), first_not_red(false, 40)};
            if (seen == std::pair{x, y}) break;
            std::this_thread::sleep_for(25ms);
        }
        return seen;
    }
};

}  // namespace

TEST_F(OverlayResizeE2E, ATinyWindowGrownBackShowsTheOverlayAtItsPlace) {
    write_root(run.root, {{"red", RED}});
    start_client(run, xvfb);
    ASSERT_TRUE(run.wait_for("plugin cargado: red")) << run.log();
    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane"));
    const auto size = window_size(xvfb, "Quorvane");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(corner_at(12, 12), (std::pair{12, 12})) << run.log();

    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowsize --sync 1 1"));
    ASSERT_TRUE(sized(1, 1));
    // The one pixel left lies under the overlay, pushed up and left so that
    // part of it stays in view: a frame at that size has been drawn.
    std::optional<std::array<int, 3>> px;
    for (const Patience wait; !wait.over() && (!px || *px == kRed);) {
        px = window_pixel(xvfb, "Quorvane", 0, 0);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(px.value_or(kRed), kRed);

    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowsize --sync " + std::to_string(size->first) + " " +
                        std::to_string(size->second)));
    ASSERT_TRUE(sized(size->first, size->second));
    EXPECT_EQ(corner_at(12, 12), (std::pair{12, 12})) << "the title bar is back at (12, 12), whole";

    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}
