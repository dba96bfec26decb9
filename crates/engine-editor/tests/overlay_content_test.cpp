/*
 * Checks the overlay's text and drawing through a real GUI context on the shared software device.
 * Each content test fills a Stats, draws two frames and compares the captured rows, from the
 * window's title on, with a list built from kHead. Colours and font sizes are read from the last
 * frame's draw data instead of pixels. Further tests cover the fps rule, the default font's glyph
 * coverage, a hidden overlay running no GUI frame and no GPU work, and a user-set position
 * surviving hide and show.
 */
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor_fixture.hpp"

using editor_test::EditorTest;
using editor_test::TextCapture;
using engine_editor::Stats;

namespace {

// Figures chosen to show the formats' rounding: 59.6 with "%.0f" prints 60, 16.776 prints 16.78,
// 1.234 prints 1.23 and 12345 triangles print as 12k.
Stats base_stats() {
    Stats s;
    s.fps = 59.6f;
    s.frame_ms = 16.776f;
    s.update_ms = 1.234f;
    s.plan_ms = 0.5f;
    s.encode_ms = 0.125f;
    s.gpu_shadow_ms = 0.25f;
    s.gpu_main_ms = 2.0f;
    s.draw_calls = 12;
    s.instances = 340;
    s.triangles = 12345;
    s.shadow_passes = 3;
    s.meshes = 40;
    s.sprites = 7;
    return s;
}

// Makes n distinct coplanar-pair lines; only the leading number differs, so a wrong order or a
// dropped line shows in the comparison.
std::vector<std::string> pairs(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("#" + std::to_string(i) + " (malla 1) y #9 (malla 2): plano y=0.00");
    return out;
}

// Leaves the capture in place for the whole test, so every draw's text can be read afterwards.
class OverlayContent : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        make_editor(engine_rhi::TextureFormat::Rgba8UnormSrgb);
        target = make_target(640, 480, engine_rhi::TextureFormat::Rgba8UnormSrgb);
        // Must come after make_editor, because ctx() reads the editor's context.
        capture.emplace(ctx());
    }
    void TearDown() override {
        // The capture is released before the editor so its destructor can still restore the
        // clipboard hook and remove its hook from a live context.
        capture.reset();
        target = {};
        EditorTest::TearDown();
    }
    // The window's lines of one frame, from its title on.
    std::vector<std::string> shown(Stats s) {
        // A new GUI window is laid out unseen in its first frame.
        draw(target, s);
        // Only this second frame's text matters: the capture keeps just the last frame's clipboard
        // text.
        draw(target, std::move(s));
        auto lines = capture->lines();
        // Other windows' rows may come before the overlay's, so the list is cut at the title.
        auto title = std::find(lines.begin(), lines.end(), "engine · debug");
        EXPECT_NE(title, lines.end()) << capture->text;
        return {title, lines.end()};
    }
    // Whether the last frame's meshes use a colour.
    bool uses_colour(ImU32 colour) {
        // Null before any frame has rendered; the loop then finds nothing and returns false.
        const ImDrawData* data = ImGui::GetDrawData();
        for (int n = 0; data && n < data->CmdListsCount; ++n)
            for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer)
                if (v.col == colour) return true;
        return false;
    }

    engine_rhi::Texture target;
    std::optional<TextCapture> capture;
};

// The separators are captured as rows of dashes. "encode" reads 0.12 because 0.125 is exact in
// binary and the format rounds it down.
const std::vector<std::string> kHead = {
    "engine · debug",
    "FPS: 60   frame: 16.78 ms",
    "--------------------------------",
    "CPU",
    "update (juego/plugins): 1.23 ms",
    "plan (culling/lotes/cache): 0.50 ms",
    "encode (comandos): 0.12 ms",
    "GPU",
    "sombras: 0.25 ms   principal: 2.00 ms",
    "--------------------------------",
    "draw calls: 12   instancias: 340   triángulos: 12k",
    "pases de sombra: 3   mallas: 40   sprites 2D: 7",
    "--------------------------------",
};

// Takes the first list by value so kHead itself is never changed.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With an empty coplanar list only the green headline is drawn, so the red colour must not appear
// in any vertex.
TEST_F(OverlayContent, NoPairsShowTheGreenLine) {
    EXPECT_EQ(shown(base_stats()), with(kHead, {"z-fighting: ninguno", "--------------------------------",
                                                 "F1: mostrar/ocultar"}));
    // The same byte values the overlay passes to its rgb helper, packed with alpha 255.
    EXPECT_TRUE(uses_colour(IM_COL32(120, 200, 120, 255)));
    EXPECT_FALSE(uses_colour(IM_COL32(240, 120, 90, 255)));
}

// Seven is one more than the overlay's limit, so the first six pairs are listed and one ellipsis
// row follows.
TEST_F(OverlayContent, SevenPairsShowSixLinesAndTheEllipsis) {
    Stats s = base_stats();
    const auto lines = pairs(7);
    s.coplanar = lines;
    std::vector<std::string> expected = kHead;
    expected.push_back("z-fighting: 7 pares de caras coplanares");
    // Only indices 0 to 5: the seventh pair must not appear.
    for (int i = 0; i < 6; ++i) expected.push_back(s.coplanar[static_cast<std::size_t>(i)]);
    expected.push_back("…");
    expected.push_back("--------------------------------");
    expected.push_back("F1: mostrar/ocultar");
    EXPECT_EQ(shown(s), expected);
    EXPECT_TRUE(uses_colour(IM_COL32(240, 120, 90, 255)));
}

// Exactly at the limit: all six pairs are listed and the ellipsis is left out, so the check is
// strict.
TEST_F(OverlayContent, SixPairsShowSixLinesWithoutEllipsis) {
    Stats s = base_stats();
    const auto lines = pairs(6);
    s.coplanar = lines;
    std::vector<std::string> expected = kHead;
    expected.push_back("z-fighting: 6 pares de caras coplanares");
    for (const auto& l : s.coplanar) expected.push_back(l);
    expected.push_back("--------------------------------");
    expected.push_back("F1: mostrar/ocultar");
    EXPECT_EQ(shown(s), expected);
}

// The line index counts from the title at 0 and includes separator rows: 1 is FPS, 8 the GPU times
// and 10 draw calls.
TEST_F(OverlayContent, FiguresAndConditions) {
    struct Case {
        const char* name;
        void (*change)(Stats&);
        std::size_t line;
        std::string expected;
    };
    // Triangles are divided by 1000 with integer division, so 999 gives 0k and 2999 gives 2k, not
    // 3k. The GPU line is replaced only when both times are zero.
    const std::vector<Case> cases = {
        {"frame time 0 shows FPS 0", [](Stats& s) { s.fps = engine_editor::fps_from_dt(0.0f); s.frame_ms = 0.0f; }, 1,
         "FPS: 0   frame: 0.00 ms"},
        {"999 triangles are 0k", [](Stats& s) { s.triangles = 999; }, 10,
         "draw calls: 12   instancias: 340   triángulos: 0k"},
        {"1500 triangles are 1k", [](Stats& s) { s.triangles = 1500; }, 10,
         "draw calls: 12   instancias: 340   triángulos: 1k"},
        {"2999 triangles are 2k", [](Stats& s) { s.triangles = 2999; }, 10,
         "draw calls: 12   instancias: 340   triángulos: 2k"},
        {"no GPU times", [](Stats& s) { s.gpu_shadow_ms = 0.0f; s.gpu_main_ms = 0.0f; }, 8,
         "sin timestamps en este adapter"},
        {"only a main-pass time still shows both", [](Stats& s) { s.gpu_shadow_ms = 0.0f; }, 8,
         "sombras: 0.00 ms   principal: 2.00 ms"},
    };
    // Each case starts from base_stats, so a change never carries over into the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stats s = base_stats();
        c.change(s);
        const auto lines = shown(s);
        // Fatal here so the indexing below never reads past the end.
        ASSERT_GT(lines.size(), c.line);
        EXPECT_EQ(lines[c.line], c.expected);
    }
}

// The text rows of the last frame's meshes, top to bottom, each marked
// whether its glyphs come from a font smaller than the default one. A glyph
// quad is known by its top-left texture coordinate; the row's top is the
// quad's top minus the glyph's offset.
std::vector<bool> rows_in_small_font() {
    // Marks whether the glyph belongs to a font smaller than the default, together with its top
    // offset inside the row.
    struct GlyphKey {
        bool small;
        float y0;
    };
    // Keyed by the top-left texture coordinate. A vertex of a quad's other corners normally finds
    // no key and is skipped, and so is every non-text vertex.
    std::map<std::pair<float, float>, GlyphKey> glyphs;
    const ImGuiIO& io = ImGui::GetIO();
    for (const ImFont* font : io.Fonts->Fonts) {
        // A font of the same size as the default counts as not small.
        const bool small = font->FontSize < io.FontDefault->FontSize;
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) glyphs[{g.U0, g.V0}] = {small, g.Y0};
    }
    // Ordered by row top, so iterating yields the rows from top to bottom.
    std::map<float, bool> rows;  // row top -> small
    const ImDrawData* data = ImGui::GetDrawData();
    for (int n = 0; data && n < data->CmdListsCount; ++n)
        for (const ImDrawVert& v : data->CmdLists[n]->VtxBuffer) {
            auto it = glyphs.find({v.uv.x, v.uv.y});
            if (it == glyphs.end()) continue;
            // Rounded so the glyphs of one row, whose float positions differ slightly, land on a
            // single key.
            const float top = std::round(v.pos.y - it->second.y0);
            // emplace keeps the first glyph seen for a row; a row is assumed to use a single font.
            rows.emplace(top, it->second.small);
        }
    std::vector<bool> out;
    for (const auto& [top, small] : rows) out.push_back(small);
    return out;
}

// Separators draw no glyphs and form no rows, so the expected list has 19 entries: the 13 rows
// named below plus the six pairs.
TEST_F(OverlayContent, SmallLinesUseTheSmallerFont) {
    Stats s = base_stats();
    const auto lines = pairs(7);
    s.coplanar = lines;
    shown(s);
    // title, FPS, CPU, update, plan, encode, GPU, GPU times, draw calls,
    // shadow passes, headline, six pairs, ellipsis, F1
    const std::vector<bool> expected = {false, false, false, true,  true, true, false, true, false, false,
                                        false, true,  true,  true,  true, true, true,  true, false};
    EXPECT_EQ(rows_in_small_font(), expected);
}

// A zero or negative frame time gives 0 rather than a division by it; 0.02 s gives 50.
TEST(OverlayFps, RuleForTheFrameTime) {
    EXPECT_EQ(engine_editor::fps_from_dt(0.0f), 0.0f);
    EXPECT_EQ(engine_editor::fps_from_dt(-1.0f), 0.0f);
    EXPECT_FLOAT_EQ(engine_editor::fps_from_dt(0.02f), 50.0f);
}

// The check uses the no-fallback lookup, so a character drawn with the fallback glyph counts as
// missing.
TEST_F(OverlayContent, EveryLabelCharacterHasAGlyphOfItsOwn) {
    const ImFont* font = ImGui::GetIO().FontDefault;
    ASSERT_NE(font, nullptr);
    // Each listed code point must have a glyph of its own in the default font.
    for (ImWchar c : {0x00B7, 0x00E1, 0x00E9, 0x00ED, 0x00F3, 0x00FA, 0x2026}) {
        const ImFontGlyph* g = font->FindGlyphNoFallback(c);
        EXPECT_NE(g, nullptr) << std::hex << c;
    }
}

// The first draw makes sure the GUI is set up before counting, so later numbers come from the
// hidden frame alone.
TEST_F(OverlayContent, HiddenOverlayRunsNoFrameAndRecordsNothing) {
    draw(target, base_stats());
    device().poll(engine_rhi::Maintain::Wait);
    // The GUI's frame count only rises when a frame is started, which shows whether a hidden draw
    // began one.
    const int frames = ImGui::GetFrameCount();
    editor->visible = false;
    capture->text.clear();
    auto encoder = device().create_command_encoder();
    const auto view = target.create_view();
    // Both counter snapshots are taken before submit, so they only see what draw itself created or
    // recorded.
    const auto before = device().counters();
    editor->draw(gpu, editor_test::FakeWindow(640, 480), view, encoder, base_stats());
    const auto after = device().counters();
    submit(encoder);
    EXPECT_EQ(ImGui::GetFrameCount(), frames);
    EXPECT_TRUE(capture->text.empty());
    // No render pass, no new objects and no allocated bytes: a hidden overlay must cost the GPU
    // nothing.
    EXPECT_EQ(after.render_passes, before.render_passes);
    EXPECT_EQ(after.objects_created, before.objects_created);
    EXPECT_EQ(after.bytes_allocated, before.bytes_allocated);

    // Shown again: one GUI frame and exactly one pass of its own.
    editor->visible = true;
    auto shown = device().create_command_encoder();
    const auto before_shown = device().counters();
    editor->draw(gpu, editor_test::FakeWindow(640, 480), view, shown, base_stats());
    // Exactly one more pass: the overlay draws into the target with a pass of its own.
    EXPECT_EQ(device().counters().render_passes, before_shown.render_passes + 1);
    submit(shown);
    EXPECT_EQ(ImGui::GetFrameCount(), frames + 1);
}

// The default place is (12, 12); the test checks that a position set outside the overlay's own
// frame becomes the new place.
TEST_F(OverlayContent, KeepsTheWindowWhereTheUserLeftIt) {
    draw(target, base_stats());
    ImGuiWindow* w = ImGui::FindWindowByName("engine · debug");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Pos.x, 12.0f);
    EXPECT_EQ(w->Pos.y, 12.0f);
    // Set between frames, so overlay_window sees the window away from where it last showed it and
    // treats that as the user's move.
    ImGui::SetWindowPos("engine · debug", ImVec2(100.0f, 50.0f));
    // The hidden frame runs no GUI frame, so the new place has to survive without the window being
    // drawn.
    editor->visible = false;
    draw(target, base_stats());
    editor->visible = true;
    draw(target, base_stats());
    // The window object found earlier still exists, so its position can be read directly.
    EXPECT_EQ(w->Pos.x, 100.0f);
    EXPECT_EQ(w->Pos.y, 50.0f);
    // No settings file is used, so a window position can only come from the overlay's place, never
    // from disk.
    EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
}

}  // namespace
