// Which GPU back end the real client takes: Vulkan when it has a driver, the
// OpenGL ES back end when Vulkan's loader or driver is missing, the fatal
// adapter message when neither can run; and the client on Wayland, through a
// Weston nested in the test's X server, on both back ends.
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "engine_rhi/testing/display_server.hpp"

// After the test headers: Xlib's macros (None, Bool, ...) clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Clears the frame to pure red, and quits after `frames` updates.
std::string red_for(int frames) {
    return R"((module
  (import "env" "host_set_clear" (func $clear (param f32 f32 f32)))
  (import "env" "host_quit" (func $quit))
  (global $n (mut i32) (i32.const 0))
  (func (export "update")
    (call $clear (f32.const 1) (f32.const 0) (f32.const 0))
    (global.set $n (i32.add (global.get $n) (i32.const 1)))
    (if (i32.eq (global.get $n) (i32.const )" +
           std::to_string(frames) + R"()) (then (call $quit)))))
)";
}

// A client that cannot open the named libraries (volk tries the loader's
// development name too); the sanitizers' runtime then is not first in line,
// which they are told to accept.
std::map<std::string, std::string> preloaded(const char* hidden) {
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", QV_HIDE_LIBRARIES_PATH}, {"QV_TEST_HIDDEN_LIBRARIES", hidden}, {"QV_GPU_BACKEND", ""}};
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0:verify_asan_link_order=0";
    return env;
}

const std::string MISSING = "/nonexistent/qv-missing-driver.json";

struct BackendCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* backend;  // the back end taken, or null: the run ends with the adapter message
    const char* line = nullptr;  // one more line the log must hold
    std::vector<std::string> gpu_problems = {};  // the GPU layer's warnings, in order
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

class BackendChoiceE2E : public ClientTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(BackendChoiceE2E, TheClientDrawsOnTheBackEndThatCanRunOrEndsWithTheAdapterMessage) {
    const BackendCase& c = GetParam();
    write_root(run.root, {{"red", red_for(100000)}});
    start_client(run, xvfb, c.env);
    expected_gpu_problems = c.gpu_problems;
    if (!c.backend) {
        EXPECT_EQ(run.wait_exit(), 1) << run.log();
        // Why each back end was not taken, then the adapter message.
        expected_gpu_problems.push_back("no se encontró un adaptador de GPU compatible");
        return;
    }
    ASSERT_TRUE(run.wait_for(std::string("backend de GPU: ") + c.backend)) << run.log();
    ASSERT_TRUE(run.wait_for("plugin cargado: red")) << run.log();
    if (c.line) {
        EXPECT_NE(run.log().find(c.line), std::string::npos) << run.log();
    }
    std::optional<std::array<int, 3>> px;
    for (const Patience wait; !wait.over() && !(px && *px == std::array<int, 3>{255, 0, 0});) {
        std::this_thread::sleep_for(50ms);
        px = window_pixel(xvfb, "Quorvane", 400, 300);
    }
    EXPECT_EQ(px, (std::optional<std::array<int, 3>>{{255, 0, 0}})) << run.log();
    ASSERT_TRUE(close_window(xvfb, "Quorvane"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoiceE2E,
    ::testing::Values(
        BackendCase{"vulkan_when_both_run", {{"QV_GPU_BACKEND", ""}}, "Vulkan"},
        BackendCase{"gl_when_asked_for", {{"QV_GPU_BACKEND", "gl"}}, "OpenGL ES"},
        BackendCase{"gl_without_a_vulkan_driver",
                    {{"QV_GPU_BACKEND", ""}, {"VK_DRIVER_FILES", MISSING}},
                    "OpenGL ES",
                    nullptr,
                    {"Vulkan no disponible: vkCreateInstance: VK_ERROR_INCOMPATIBLE_DRIVER; uso OpenGL ES"}},
        BackendCase{"gl_without_the_vulkan_loader",
                    preloaded("libvulkan.so.1:libvulkan.so"),
                    "OpenGL ES",
                    nullptr,
                    {"Vulkan no disponible: libvulkan.so.1 no está instalada; uso OpenGL ES"}},
        BackendCase{"gl_without_timestamp_queries",
                    {{"QV_GPU_BACKEND", "gl"}, {"QV_GPU_TIMESTAMPS", "off"}},
                    "OpenGL ES",
                    "sin TIMESTAMP_QUERY: el overlay no tendrá tiempos de GPU"},
        BackendCase{"fatal_without_both_drivers",
                    {{"QV_GPU_BACKEND", ""}, {"VK_DRIVER_FILES", MISSING}, {"__EGL_VENDOR_LIBRARY_FILENAMES", MISSING}},
                    nullptr,
                    nullptr,
                    {"Vulkan no disponible: vkCreateInstance: VK_ERROR_INCOMPATIBLE_DRIVER", "OpenGL ES no disponible: "}},
        BackendCase{"fatal_without_both_libraries",
                    preloaded("libvulkan.so.1:libvulkan.so:libEGL.so.1"),
                    nullptr,
                    nullptr,
                    {"Vulkan no disponible: libvulkan.so.1 no está instalada",
                     "OpenGL ES no disponible: libEGL.so.1 no está instalada"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The colours of the screen's top-left w x h pixels, where the nested
// compositor shows its output.
std::vector<std::array<int, 3>> screen_pixels(const std::string& display, int w, int h) {
    std::vector<std::array<int, 3>> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap)) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                unsigned long p = XGetPixel(img, x, y);
                out.push_back({int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)});
            }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return out;
}

std::string fmt_colour(const std::array<int, 3>& c) {
    return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

class WaylandE2E : public ClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WaylandE2E, StartsPresentsFramesAndExitsCleanly) {
    rhi_test::NestedWeston weston(xvfb.display());
    if (!weston.running()) GTEST_SKIP() << "weston could not start nested in Xvfb";
    write_root(run.root, {{"red", red_for(300)}});
    start_client(run, xvfb,
                 {{"SDL_VIDEODRIVER", "wayland"},
                  {"WAYLAND_DISPLAY", weston.socket()},
                  {"XDG_RUNTIME_DIR", weston.runtime_dir()},
                  {"SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR", "0"},
                  {"QV_GPU_BACKEND", GetParam()}});
    ASSERT_TRUE(run.wait_for(std::string("backend de GPU: ") +
                             (std::string(GetParam()) == "gl" ? "OpenGL ES" : "Vulkan")))
        << run.log();
    // The compositor shows the client's frames in its own X window.
    bool red = false;
    std::map<std::array<int, 3>, int> seen;
    for (const Patience wait; !wait.over() && !red;) {
        std::this_thread::sleep_for(50ms);
        seen.clear();
        for (const auto& p : screen_pixels(xvfb.display(), 640, 480)) {
            seen[p]++;
            if (p == std::array<int, 3>{255, 0, 0}) red = true;
        }
    }
    std::string colours;
    for (const auto& [c, n] : seen) colours += fmt_colour(c) + " x" + std::to_string(n) + "  ";
    EXPECT_TRUE(red) << "no frame of the client reached the compositor; it shows " << colours << "\n" << run.log();
    EXPECT_EQ(run.wait_exit(), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(BothBackEnds, WaylandE2E, ::testing::Values("vulkan", "gl"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
