// The bundled demo played as a user would, in the real client under Xvfb:
// the HUD's boxes hold their text in both languages and in narrow windows,
// the torches' boards carry their names, and the view a player turned to
// before Escape is the view of the next run.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace fs = std::filesystem;
using namespace qv_test;
using namespace std::chrono_literals;

namespace {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool inside(const Rect& o) const { return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h; }
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.w << " x " << r.h << ")";
}

// One layout the HUD logged: "hud WxH lang titulo x y w h texto x y w h
// [ayuda x y w h texto x y w h]".
struct HudLayout {
    int w = 0, h = 0;
    std::string lang;
    Rect title_box, title_text;
    bool has_help = false;
    Rect help_box, help_text;
};

std::optional<HudLayout> parse_layout(const std::string& line) {
    const auto at = line.find("[plugin] hud ");
    if (at == std::string::npos) return std::nullopt;
    std::istringstream in(line.substr(at + 13));
    HudLayout l;
    std::string size, word;
    char x = 0;
    in >> size >> l.lang;
    std::istringstream(size) >> l.w >> x >> l.h;
    auto rect = [&](Rect& r) { in >> r.x >> r.y >> r.w >> r.h; };
    in >> word;
    if (word != "titulo") return std::nullopt;
    rect(l.title_box);
    in >> word;
    rect(l.title_text);
    if (in >> word && word == "ayuda") {
        l.has_help = true;
        rect(l.help_box);
        in >> word;
        rect(l.help_text);
    }
    if (in.fail()) return std::nullopt;
    return l;
}

// Where the demo's player stands; the animation is frozen at 2 s.
std::string demo_save(int x_mm, int z_mm, int yaw_mrad) {
    return R"({"world.time":"2000","world.x":")" + std::to_string(x_mm) + R"(","world.yaw":")" +
           std::to_string(yaw_mrad) + R"(","world.z":")" + std::to_string(z_mm) + R"("})";
}

class DemoPlayE2E : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        if (IsSkipped()) return;
        // An empty working directory: the client falls back to the demo
        // assembled next to its executable.
        fs::create_directories(run.root);
        fs::create_directories(save_dir());
    }
    void TearDown() override {
        if (run.pid > 0) {
            EXPECT_TRUE(close_window(xvfb, "Quorvane"));
            EXPECT_EQ(run.wait_exit(), 0) << run.log();
        }
        ClientTest::TearDown();
    }
    fs::path save_dir() const { return run.config_home / "quorvane" / "save"; }
    void start(const std::string& locale) {
        // Optimised from the first call, made while the plugins load.
        start_client(run, xvfb,
                     {{"QV_LOCALE", locale}, {"QV_LOG", "warn,engine_plugins=debug"}, {"QV_WASM_ENGINE", "optimised"}});
        ASSERT_TRUE(run.wait_for("plugin cargado: demo-hud", 5min)) << run.log();
        ASSERT_TRUE(run.wait_for("plugin 'demo-world': corre compilado (optimizado)")) << run.log();
        ASSERT_TRUE(run.wait_for("plugin 'demo-hud': corre compilado (optimizado)")) << run.log();
        ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane windowfocus --sync"));
    }
    // Waits for the layout logged for a w x h window in `lang`, after `from`.
    std::optional<HudLayout> layout(int w, int h, const std::string& lang) {
        const std::string key = "[plugin] hud " + std::to_string(w) + "x" + std::to_string(h) + " " + lang + " ";
        if (!run.wait_for(key)) return std::nullopt;
        const std::string log = run.log();
        const auto at = log.rfind(key);
        return parse_layout(log.substr(at, log.find('\n', at) - at));
    }
    // The window's pixels, with the debug overlay's corner left out: its
    // figures change from frame to frame.
    std::vector<std::array<int, 3>> picture() {
        const auto size = window_size(xvfb, "Quorvane");
        if (!size) return {};
        auto px = window_pixels(xvfb, "Quorvane", 0, 0, size->first, size->second);
        for (int y = 0; y < std::min(size->second, 360); ++y)
            for (int x = 0; x < std::min(size->first, 440); ++x) px[static_cast<std::size_t>(y * size->first + x)] = {};
        return px;
    }
    // The window's pixels once they differ from `from` in more than the
    // given share of pixels (or in fewer, with `more` false), and once two
    // grabs a second and a half apart barely differ (only the fire moves
    // while the animation is frozen): on a loaded machine a frame can take
    // longer than a second, and a look motion may reach two frames. The last
    // picture when that does not happen.
    std::vector<std::array<int, 3>> picture_when(const std::vector<std::array<int, 3>>& from, bool more,
                                                 double share) {
        std::vector<std::array<int, 3>> last;
        for (const Patience wait; !wait.over();) {
            auto now = picture();
            const double d = static_cast<double>(differing(from, now)) / static_cast<double>(std::max<std::size_t>(now.size(), 1));
            const bool settled = !last.empty() && differing(last, now) * 200 < now.size();
            if (settled && (more ? d > share : d < share)) return now;
            last = std::move(now);
            std::this_thread::sleep_for(1500ms);
        }
        return last;
    }
    static std::size_t differing(const std::vector<std::array<int, 3>>& a, const std::vector<std::array<int, 3>>& b) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            for (int k = 0; k < 3; ++k)
                if (std::abs(a[i][k] - b[i][k]) > 24) {
                    ++n;
                    break;
                }
        return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size());
    }
};

}  // namespace

TEST_F(DemoPlayE2E, HudBoxesHoldTheirMeasuredTextInBothLanguagesAndNarrowWindows) {
    std::ofstream(save_dir() / "demo-world.json") << demo_save(-3000, 0, 3142);
    std::ofstream(save_dir() / "demo-hud.json") << R"({"hud.log":"1"})";
    ASSERT_NO_FATAL_FAILURE(start("es"));
    struct Step {
        const char* keys;  // xdotool commands before the layout is read
        int w, h;
        const char* lang;
    };
    const Step steps[] = {
        {nullptr, 1000, 640, "es"},
        {"key e", 1000, 640, "en"},
        {"search --name Quorvane windowsize --sync 300 420", 300, 420, "en"},
        {"key e", 300, 420, "es"},
        {"search --name Quorvane windowsize --sync 200 300", 200, 300, "es"},
        {"key e", 200, 300, "en"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + s.lang);
        if (s.keys) {
            ASSERT_TRUE(xdotool(xvfb, s.keys));
        }
        const auto l = layout(s.w, s.h, s.lang);
        ASSERT_TRUE(l.has_value()) << run.log();
        const Rect window{0, 0, s.w, s.h};
        EXPECT_TRUE(l->title_box.inside(window)) << l->title_box;
        EXPECT_TRUE(l->title_text.inside(l->title_box)) << l->title_text << " in " << l->title_box;
        EXPECT_GT(l->title_text.w, 0);
        // The help has room from 300 pixels on; in the narrowest window its
        // text is smaller, or it is left out rather than cut.
        if (s.w >= 300) {
            EXPECT_TRUE(l->has_help);
        }
        if (l->has_help) {
            EXPECT_TRUE(l->help_box.inside(window)) << l->help_box;
            EXPECT_TRUE(l->help_text.inside(l->help_box)) << l->help_text << " in " << l->help_box;
            EXPECT_GT(l->help_box.w, l->help_text.w);
            EXPECT_GT(l->help_text.w, 0);
            EXPECT_FALSE(l->help_box.inside(l->title_box) || l->title_box.inside(l->help_box));
            EXPECT_LE(l->help_box.y + l->help_box.h, l->title_box.y) << "above the title bar";
        }
    }
}

TEST_F(DemoPlayE2E, TheViewTurnedToBeforeEscapeIsTheViewOfTheNextRun) {
    std::ofstream(save_dir() / "demo-world.json") << demo_save(-3000, 0, 3142);
    ASSERT_NO_FATAL_FAILURE(start("en"));
    std::vector<std::array<int, 3>> before;
    before = picture_when(before, true, 0.5);  // a settled picture

    // Turn right and look down a little, without a step, then quit.
    ASSERT_TRUE(xdotool(xvfb, "search --sync --name Quorvane mousemove --window %1 500 300"));
    ASSERT_TRUE(xdotool(xvfb, "mousemove_relative -- 180 60"));
    const auto turned = picture_when(before, true, 0.1);
    ASSERT_GT(differing(before, turned) * 10, turned.size()) << "the view turned";
    ASSERT_TRUE(xdotool(xvfb, "key Escape"));
    EXPECT_EQ(run.wait_exit(), 0) << run.log();

    const std::string first = run.log();
    expect_no_gpu_layer_problems(run);
    fs::rename(run.log_path, run.root / "first-run.log");  // the next run logs afresh
    ASSERT_NO_FATAL_FAILURE(start("en"));
    const auto restarted = picture_when(turned, false, 0.01);
    EXPECT_LT(differing(turned, restarted) * 100, restarted.size()) << "the same view as before Escape\n" << first;
}

TEST_F(DemoPlayE2E, TorchBoardsCarryTheirNameInEitherLanguage) {
    // Facing the torch at (6, -6) from 6 m: its board, 1.25 x 0.25 m at a
    // height of 3.1 m, is seen at about (450..550, 126..148).
    std::ofstream(save_dir() / "demo-world.json") << demo_save(6000, 0, 3142);
    ASSERT_NO_FATAL_FAILURE(start("en"));
    const int w = 1000;
    // Warm light letters and the dark board around them.
    auto count = [&](const std::vector<std::array<int, 3>>& px, bool letters) {
        int n = 0;
        for (int y = 120; y < 154; ++y)
            for (int x = 445; x < 560; ++x) {
                const auto& c = px[static_cast<std::size_t>(y * w + x)];
                n += letters ? (c[0] > 150 && c[0] > c[2] + 25) : std::max({c[0], c[1], c[2]}) < 110;
            }
        return n;
    };
    // Polls the picture until `done` holds for it.
    auto picture_until = [&](auto done) {
        std::vector<std::array<int, 3>> px = picture();
        for (const Patience wait; !wait.over() && (px.size() != std::size_t{1000 * 640} || !done(px));) {
            std::this_thread::sleep_for(100ms);
            px = picture();
        }
        return px;
    };
    const auto english = picture_until([&](const auto& px) { return count(px, true) > 150; });
    ASSERT_EQ(english.size(), std::size_t{1000 * 640});
    EXPECT_GT(count(english, false), 800) << "the board";
    const int torch = count(english, true);
    EXPECT_GT(torch, 150) << "the letters of TORCH 2";

    ASSERT_TRUE(xdotool(xvfb, "key e"));
    const auto spanish = picture_until([&](const auto& px) { return count(px, true) > torch * 23 / 20; });
    EXPECT_GT(count(spanish, true), torch * 23 / 20) << "ANTORCHA 2 has more letters than TORCH 2";
    EXPECT_GT(count(spanish, false), 800);
}
