// End-to-end picture checks of the bundled demo in the real client under
// Xvfb, with the Vulkan validation layer on. The demo's save store places the
// player and freezes the animation clock, so the picture is the same on every
// run; regions are compared with tolerances, never byte for byte.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "e2e_support.hpp"

namespace fs = std::filesystem;
using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Where the demo's player stands (metres, yaw in radians) in a run.
struct Place {
    float x, z, yaw;
};
// Facing -z from the west side: a torch on the left, pillars ahead.
constexpr Place kCourtyard{-3.0f, 0.0f, 3.142f};
// Facing +z: the tree at (2.8, 12.7) and its shadow, far from every torch.
constexpr Place kSouthTree{1.0f, 9.0f, 0.0f};
// The first view of a new player: the board of the torch at (6, 6) lies
// behind the minimap.
constexpr Place kStart{0.0f, 14.0f, 3.142f};
// The demo's fixed look: eye height, pitch and vertical field of view.
constexpr float kEyeY = 1.7f, kPitch = -0.12f, kFovY = 65.0f * 3.14159265f / 180.0f;

struct Vec3 {
    float x, y, z;
};

Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 norm(Vec3 a) {
    const float l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

// The window's contents as the X server holds them.
struct Picture {
    Place place{};
    int w = 0, h = 0;
    std::vector<std::array<int, 3>> px;

    const std::array<int, 3>& at(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)]; }
    static double luma(const std::array<int, 3>& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }
    // Mean luma of the square of half size r around (x, y), clipped to the picture.
    double mean(int x, int y, int r = 3) const {
        double sum = 0.0;
        int n = 0;
        for (int j = std::max(0, y - r); j <= std::min(h - 1, y + r); ++j)
            for (int i = std::max(0, x - r); i <= std::min(w - 1, x + r); ++i, ++n) sum += luma(at(i, j));
        return n ? sum / n : 0.0;
    }
    // Pixels of the rectangle whose three channels are all above `level`.
    int bright(int x0, int y0, int x1, int y1, int level) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const auto& c = at(x, y);
                n += c[0] > level && c[1] > level && c[2] > level;
            }
        return n;
    }
    // Pixels of the rectangle where the two pictures differ by more than `tol` in a channel.
    int differing(const Picture& o, int x0, int y0, int x1, int y1, int tol) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int k = 0; k < 3; ++k)
                    if (std::abs(at(x, y)[k] - o.at(x, y)[k]) > tol) {
                        ++n;
                        break;
                    }
        return n;
    }

    // Window pixel of a world point seen by the demo's camera: a look-at
    // from the eye along yaw and pitch, perspective with the window's aspect.
    std::array<int, 2> project(Vec3 p) const {
        const Vec3 eye{place.x, kEyeY, place.z};
        const float yaw = place.yaw;
        const Vec3 f = norm({std::sin(yaw) * std::cos(kPitch), std::sin(kPitch), std::cos(yaw) * std::cos(kPitch)});
        const Vec3 s = norm(cross(f, {0.0f, 1.0f, 0.0f}));
        const Vec3 u = cross(s, f);
        const Vec3 d = sub(p, eye);
        const float depth = dot(d, f);
        const float t = std::tan(kFovY / 2.0f);
        const float aspect = static_cast<float>(w) / static_cast<float>(h);
        const float nx = dot(d, s) / (depth * t * aspect);
        const float ny = dot(d, u) / (depth * t);
        return {static_cast<int>(std::lround((nx * 0.5f + 0.5f) * static_cast<float>(w))),
                static_cast<int>(std::lround((0.5f - ny * 0.5f) * static_cast<float>(h)))};
    }
    double mean_at(Vec3 p, int r = 3) const {
        const auto [x, y] = project(p);
        return mean(x, y, r);
    }
    // The highest luma within 3 pixels of the screen line from `low` up to
    // `high`, clipped to the picture.
    double brightest_at(Vec3 low, Vec3 high) const {
        const auto [x, y1] = project(low);
        const auto [xt, y0] = project(high);
        (void)xt;
        double most = 0.0;
        for (int j = std::max(0, y0); j <= std::min(h - 1, y1); ++j)
            for (int i = std::max(0, x - 3); i <= std::min(w - 1, x + 3); ++i) most = std::max(most, luma(at(i, j)));
        return most;
    }
};

std::optional<Picture> grab(const Xvfb& x) {
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return std::nullopt;
    std::optional<Picture> out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name) {
                if (std::string(name) == "Quorvane") found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
    }
    XWindowAttributes attrs{};
    if (found && XGetWindowAttributes(d, found, &attrs)) {
        if (XImage* img = XGetImage(d, found, 0, 0, static_cast<unsigned>(attrs.width),
                                    static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap)) {
            Picture p;
            p.w = attrs.width;
            p.h = attrs.height;
            p.px.reserve(static_cast<std::size_t>(p.w * p.h));
            for (int y = 0; y < p.h; ++y)
                for (int xx = 0; xx < p.w; ++xx) {
                    const unsigned long v = XGetPixel(img, xx, y);
                    p.px.push_back({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                                    static_cast<int>(v & 0xff)});
                }
            XDestroyImage(img);
            out = std::move(p);
        }
    }
    XCloseDisplay(d);
    return out;
}

// Lines of the log that report a fault: the engine's own at error level or
// above, validation messages, and the stray library lines a user cannot act on.
std::vector<std::string> fault_lines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const bool engine_error = line.rfind("[", 0) == 0 && (line.find(" error ") != std::string::npos ||
                                                               line.find(" critical ") != std::string::npos);
        const bool validation = line.find("Validation Error") != std::string::npos ||
                                line.find("Validation Warning") != std::string::npos ||
                                line.find("VUID-") != std::string::npos ||
                                line.find("vulkan validation") != std::string::npos;
        const bool stray = line.rfind("error:", 0) == 0 || line.rfind("ALSA lib", 0) == 0;
        if (engine_error || validation || stray) found.push_back(line);
    }
    return found;
}

class DemoE2E : public ClientTest {
protected:
    // Starts the demo at `at` with the animation frozen at 2 s.
    void start(Place at) {
        place = at;
        // An empty working directory: the client falls back to the demo
        // assembled next to its executable.
        fs::create_directories(run.root);
        fs::create_directories(run.config_home / "quorvane" / "save");
        std::ofstream(run.config_home / "quorvane" / "save" / "demo-world.json")
            << R"({"world.x":")" << std::lround(at.x * 1000.0f) << R"(","world.z":")" << std::lround(at.z * 1000.0f)
            << R"(","world.yaw":")" << std::lround(at.yaw * 1000.0f) << R"(","world.time":"2000"})";
        start_client(run, xvfb,
                     {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}, {"VK_LOADER_DEBUG", "layer"},
                      {"QV_LOCALE", "en"}, {"QV_LOG", "warn,engine_plugins=debug,engine_rhi=info"},
                      {"QV_WASM_ENGINE", "optimised"}});
        // Both plugins run optimised from their first call, their code made
        // while they load: no compile competes with the frames for the
        // processor, and the pictures wait for no tier.
        ASSERT_TRUE(run.wait_for("plugin cargado: demo-hud", 5min)) << run.log();
        ASSERT_TRUE(run.wait_for("plugin 'demo-world': corre compilado (optimizado)")) << run.log();
        ASSERT_TRUE(run.wait_for("plugin 'demo-hud': corre compilado (optimizado)")) << run.log();
        ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowfocus --sync"));
        // The first frames can take long on a loaded machine: the HUD's title
        // in the bar along the bottom says a whole frame has been presented.
        const Picture drawn = picture_when([](const Picture& p) {
            return p.w > 400 && p.bright(p.w / 2 - 200, p.h - 45, p.w / 2 + 200, p.h - 5, 200) > 150;
        });
        ASSERT_GT(drawn.w, 400) << "no frame reached the window";
        settle();
    }
    void TearDown() override {
        if (run.log_path.empty()) return;
        if (run.pid > 0) {
            EXPECT_TRUE(close_window(xvfb, "Quorvane"));
            EXPECT_EQ(run.wait_exit(), 0) << run.log();
        }
        const std::string log = run.log();
        // On Vulkan the validation layer reports through the log; on GL every
        // GL error and high-severity message does, as an engine_rhi error.
        const char* backend = std::getenv("QV_GPU_BACKEND");
        if (backend && std::string(backend) == "gl") {
            EXPECT_NE(log.find("backend de GPU: OpenGL ES"), std::string::npos) << "the run was not on GL";
        } else {
            EXPECT_NE(log.find("backend de GPU: Vulkan"), std::string::npos) << "the run was not on Vulkan";
            EXPECT_NE(log.find(R"(Insert instance layer "VK_LAYER_KHRONOS_validation")"), std::string::npos)
                << "the validation layer was not loaded";
        }
        const auto faults = fault_lines(log);
        EXPECT_TRUE(faults.empty()) << faults.front();
        ClientTest::TearDown();
    }
    // Lets the frames after an input reach the window.
    static void settle() { std::this_thread::sleep_for(1500ms); }
    Picture picture() {
        auto p = grab(xvfb);
        EXPECT_TRUE(p.has_value());
        Picture out = p.value_or(Picture{});
        out.place = place;
        return out;
    }
    // The first picture for which `shows` holds, taken every 200 ms, or the
    // last one: on a loaded machine the frame an input changes can take
    // longer than the settle to reach the window.
    template <class Shows>
    Picture picture_when(Shows shows) {
        Picture p = picture();
        for (const Patience wait; !wait.over() && !shows(p);) {
            std::this_thread::sleep_for(200ms);
            p = picture();
        }
        return p;
    }

    Place place{};
};

}  // namespace

TEST_F(DemoE2E, HudTextAndOverlayAtTopLeftWhichF1HidesAndTheTorchFireShines) {
    ASSERT_NO_FATAL_FAILURE(start(kCourtyard));
    const Picture shown = picture();
    ASSERT_GT(shown.w, 400);
    // The title, white glyphs centred in the bar along the bottom; the bar's
    // left end holds none.
    const int bar = shown.h - 45;
    const int title = shown.bright(shown.w / 2 - 200, bar, shown.w / 2 + 200, shown.h - 5, 200);
    EXPECT_GT(title, 150) << "glyph pixels of the title";
    EXPECT_EQ(shown.bright(5, bar, 120, shown.h - 5, 200), 0);

    // The overlay's dark panel from (12, 12): the scene shows left of it and
    // in its place once F1 hides it; the HUD stays.
    ASSERT_TRUE(xdotool(xvfb, "key F1"));
    settle();
    const double panel = shown.mean(150, 80, 40);
    const Picture hidden = picture_when([&](const Picture& p) { return panel + 40.0 < p.mean(150, 80, 40); });
    const double sky = hidden.mean(150, 80, 40);
    EXPECT_LT(panel + 40.0, sky) << "panel " << panel << ", scene " << sky;
    EXPECT_NEAR(shown.mean(5, 80, 3), hidden.mean(5, 80, 3), 6.0) << "left of the panel the scene shows in both";
    EXPECT_NEAR(hidden.bright(hidden.w / 2 - 200, bar, hidden.w / 2 + 200, hidden.h - 5, 200), title, title / 10);

    // The torch at (-6, -6), no longer under the panel: its fire stands on
    // the post top at 1.45 m and outshines the wall and sky beside it. The
    // flame moves with the clock, which no save store stops, so its
    // brightest pixel between 1.5 and 2 m counts.
    const double fire = hidden.brightest_at({-6.0f, 1.5f, -6.0f}, {-6.0f, 2.0f, -6.0f});
    for (const float dx : {-1.0f, 1.0f}) {
        const double beside = hidden.brightest_at({-6.0f + dx, 1.5f, -6.0f}, {-6.0f + dx, 2.0f, -6.0f});
        EXPECT_GT(fire, beside + 40.0) << "fire " << fire << ", beside " << beside;
    }
}

TEST_F(DemoE2E, SunShadowIsDarkerThanTheSunlitFloor) {
    ASSERT_NO_FATAL_FAILURE(start(kSouthTree));
    ASSERT_TRUE(xdotool(xvfb, "key F1"));
    settle();
    const Picture p = picture();
    ASSERT_GT(p.w, 400);
    // Light travels along (0.45, -0.45, 0.75): the tree's crown (1.3 to
    // 3.4 m high) lays its shadow 2.5 to 6.6 m from the trunk towards +x +z.
    // All three points are slab centres of the same flagstone texture on
    // one row, so fog and texture weigh alike, and beyond the torches' reach.
    const double shadow = p.mean_at({5.625f, 0.0f, 16.875f});
    for (const float x : {3.125f, 1.875f}) {
        const double sunlit = p.mean_at({x, 0.0f, 16.875f});
        EXPECT_GT(sunlit, 1.25 * shadow) << "sunlit " << sunlit << ", shadow " << shadow;
    }
}

TEST_F(DemoE2E, TwoEyeKeyChangesTheSceneButNotThe2DLayers) {
    ASSERT_NO_FATAL_FAILURE(start(kCourtyard));
    const Picture mono = picture();
    ASSERT_GT(mono.w, 400);
    ASSERT_TRUE(xdotool(xvfb, "key f"));
    settle();
    // The scene below the overlay and above the HUD: the eyes' offset
    // doubles every edge whose depth differs from the fixation distance.
    const auto scene_changes = [&](const Picture& p) { return mono.differing(p, 0, mono.h / 2, mono.w, mono.h - 60, 24); };
    const int enough = mono.w * (mono.h / 2 - 60) / 100;
    const Picture two = picture_when([&](const Picture& p) { return scene_changes(p) > enough; });
    const int changed = scene_changes(two);
    EXPECT_GT(changed, enough) << "changed pixels: " << changed;
    // The minimap (world sprites) and the HUD are drawn after the composition.
    EXPECT_LT(mono.differing(two, mono.w - 170, 20, mono.w - 20, 170, 12), 150);
    const int title = mono.bright(mono.w / 2 - 200, mono.h - 45, mono.w / 2 + 200, mono.h - 5, 200);
    EXPECT_NEAR(two.bright(two.w / 2 - 200, two.h - 45, two.w / 2 + 200, two.h - 5, 200), title, title / 10);

    ASSERT_TRUE(xdotool(xvfb, "key f"));
    settle();
    const Picture back = picture_when([&](const Picture& p) { return scene_changes(p) < changed / 10; });
    EXPECT_LT(scene_changes(back), changed / 10) << "one eye again";
}

TEST_F(DemoE2E, TheMinimapHidesTheWorldBehindIt) {
    ASSERT_NO_FATAL_FAILURE(start(kStart));
    const Picture p = picture();
    ASSERT_GT(p.w, 400);
    // The map, 2.8 units square under the 2-D camera (10 units high), its
    // centre 1.6 units in from the right edge and 3.4 above the middle.
    const double unit = p.h / 10.0;
    const int cx = static_cast<int>(std::lround(p.w - 1.6 * unit)), cy = static_cast<int>(std::lround(p.h / 2.0 - 3.4 * unit));
    const int half = static_cast<int>(1.4 * unit) - 4;
    // Its ground, linear (0.05, 0.06, 0.08), is sRGB (63, 69, 80) in the
    // window; only the torches' and the player's markers differ from it.
    const std::array<int, 3> ground{63, 69, 80};
    int other = 0, markers = 0;
    for (int y = cy - half; y < cy + half; ++y)
        for (int x = cx - half; x < cx + half; ++x) {
            const auto& c = p.at(x, y);
            bool differs = false;
            for (int k = 0; k < 3; ++k) differs = differs || std::abs(c[k] - ground[k]) > 10;
            other += differs;
            markers += c[0] > 200 || c[2] > 200;
        }
    const int area = 4 * half * half;
    EXPECT_GT(markers, 100) << "the markers";
    EXPECT_LT(other, area / 30) << "of " << area << " pixels inside the map, " << other << " are not its ground";
}
