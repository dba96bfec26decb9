/*
 * Renders the overlay into real textures on the software device and reads back texels to check
 * blending, clipping and placement. Expected colours come from the standard sRGB transfer
 * functions applied to the scene's clear colour and the style's window background. Other tests
 * cover buffer growth, screen description sizes, a zero-sized window and a linear target format.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor_fixture.hpp"

using editor_test::EditorTest;
using editor_test::FakeWindow;
using engine_editor::Stats;
using rhi_test::Rgba;

namespace {

// sRGB to linear, the standard transfer function with its linear segment below 0.04045.
float decode(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }
// Linear to sRGB, then clamped and rounded to an 8-bit value as an sRGB target stores it.
int encode8(float l) {
    const float s = l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
    return static_cast<int>(std::lround(std::clamp(s, 0.0f, 1.0f) * 255.0f));
}

// Linear clear colour; on an sRGB target its texels are encode8 of each channel.
constexpr engine_rhi::Color kScene{0.2, 0.4, 0.8, 1.0};

class OverlayRender : public EditorTest {
protected:
    static constexpr std::uint32_t W = 640, H = 480;

    void SetUp() override {
        EditorTest::SetUp();
        make_editor(engine_rhi::TextureFormat::Rgba8UnormSrgb);
        target = make_target(W, H, engine_rhi::TextureFormat::Rgba8UnormSrgb);
    }
    void TearDown() override {
        target = {};
        EditorTest::TearDown();
    }
    // Frames until the window has found its size (a new GUI window is laid
    // out unseen first), then one onto the cleared scene.
    std::vector<std::uint8_t> frame_over_scene(Stats s = {}) {
        // The scene is cleared again before the last draw, so the texels hold only one overlay
        // frame over an unchanged scene.
        clear(target, kScene);
        for (int i = 0; i < 2; ++i) draw(target, s);
        clear(target, kScene);
        draw(target, std::move(s));
        return read_texture(target);
    }
    engine_rhi::Texture target;
};

// Everything outside the window's box, widened by one pixel each side, must still be the scene
// within 1.
TEST_F(OverlayRender, DrawsOnTopWithoutClearingTheScene) {
    const auto texels = frame_over_scene();
    ImGuiWindow* w = ImGui::FindWindowByName("engine · debug");
    ASSERT_NE(w, nullptr);
    const int x0 = static_cast<int>(std::floor(w->Pos.x)), y0 = static_cast<int>(std::floor(w->Pos.y));
    const int x1 = static_cast<int>(std::ceil(w->Pos.x + w->Size.x)), y1 = static_cast<int>(std::ceil(w->Pos.y + w->Size.y));
    ASSERT_LT(x1, static_cast<int>(W));
    ASSERT_LT(y1, static_cast<int>(H));

    const Rgba scene{static_cast<std::uint8_t>(encode8(0.2f)), static_cast<std::uint8_t>(encode8(0.4f)),
                     static_cast<std::uint8_t>(encode8(0.8f)), 255};
    int outside = 0, changed = 0;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const int xi = static_cast<int>(x), yi = static_cast<int>(y);
            // Skips the window's rectangle and its one-pixel margin; only the rest counts as
            // outside.
            if (xi >= x0 - 1 && xi <= x1 && yi >= y0 - 1 && yi <= y1) continue;
            ++outside;
            if (!rhi_test::near(rhi_test::texel(texels, W, x, y), scene, 1)) ++changed;
        }
    EXPECT_GT(outside, 0);
    EXPECT_EQ(changed, 0);

    // Inside, near the bottom-left corner: the window background blended over
    // the scene in linear light, its sRGB colour decoded first.
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Packed so the style colour goes through the same 8-bit conversion the vertices get.
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(bg);
    const float a = static_cast<float>((packed >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    auto channel = [&](int shift, float scene_linear) {
        const float c = decode(static_cast<float>((packed >> shift) & 0xFF) / 255.0f);
        // Blends in linear space: decoded window colour times alpha plus scene times one minus
        // alpha, then encoded back.
        return encode8(c * a + scene_linear * (1.0f - a));
    };
    // Four pixels in from the left and bottom edges, a spot taken as plain window background.
    const Rgba inside = rhi_test::texel(texels, W, static_cast<std::uint32_t>(x0 + 4), static_cast<std::uint32_t>(y1 - 4));
    EXPECT_NEAR(inside.r, channel(IM_COL32_R_SHIFT, 0.2f), 2);
    EXPECT_NEAR(inside.g, channel(IM_COL32_G_SHIFT, 0.4f), 2);
    EXPECT_NEAR(inside.b, channel(IM_COL32_B_SHIFT, 0.8f), 2);
}

// Left of the window at x 11 and above it at y 11 the scene shows; at x 14 the window already
// covers it.
TEST_F(OverlayRender, StartsAtTwelveTwelve) {
    const auto texels = frame_over_scene();
    // The window's top-left corner: the scene left and above, the window from (12, 12) on.
    const Rgba scene{static_cast<std::uint8_t>(encode8(0.2f)), static_cast<std::uint8_t>(encode8(0.4f)),
                     static_cast<std::uint8_t>(encode8(0.8f)), 255};
    EXPECT_TRUE(rhi_test::near(rhi_test::texel(texels, W, 11, 20), scene, 1));
    EXPECT_TRUE(rhi_test::near(rhi_test::texel(texels, W, 20, 11), scene, 1));
    EXPECT_FALSE(rhi_test::near(rhi_test::texel(texels, W, 14, 20), scene, 1));
}

// First placed well inside, then moved to a negative position so the window runs past the target's
// top-left edge.
TEST_F(OverlayRender, WindowPartlyOutsideTheTargetIsClipped) {
    frame_over_scene();
    ImGui::SetWindowPos("engine · debug", ImVec2(250.0f, 200.0f));
    draw(target, {});
    ImGui::SetWindowPos("engine · debug", ImVec2(-80.0f, -30.0f));
    draw(target, {});
    // The validation layer (checked after every test) saw no scissor beyond the target.
}

// 32 long lines only make the first frame large, since the overlay lists at most six pairs.
TEST_F(OverlayRender, BuffersGrowAndNeverShrink) {
    Stats many;
    const std::vector<std::string> lines(32, std::string(120, 'x'));
    many.coplanar = lines;
    frame_over_scene(many);
    const auto vertices = editor->gui_renderer.vertex_capacity();
    const auto indices = editor->gui_renderer.index_capacity();
    EXPECT_GT(vertices, 0u);
    // The index capacity must be a multiple of four.
    EXPECT_EQ(indices % 4, 0u);
    // An empty Stats makes a smaller frame; neither capacity may drop afterwards.
    draw(target, {});
    EXPECT_EQ(editor->gui_renderer.vertex_capacity(), vertices);
    EXPECT_EQ(editor->gui_renderer.index_capacity(), indices);
}

// A zero side becomes 1 while a nonzero one is kept, and the scale factor passes through
// unchanged.
TEST(ScreenDescription, SidesAreAtLeastOne) {
    const auto zero = engine_editor::screen_description({0, 0}, 1.0f);
    EXPECT_EQ(zero.width_px, 1u);
    EXPECT_EQ(zero.height_px, 1u);
    const auto wide = engine_editor::screen_description({1920, 0}, 2.0f);
    EXPECT_EQ(wide.width_px, 1920u);
    EXPECT_EQ(wide.height_px, 1u);
    EXPECT_EQ(wide.pixels_per_point, 2.0f);
}

// A 0x0 window must still draw three frames into a 1x1 target without failing.
TEST_F(OverlayRender, ZeroSizedWindowDrawsIntoAOnePixelTarget) {
    const auto tiny = make_target(1, 1, engine_rhi::TextureFormat::Rgba8UnormSrgb);
    for (int i = 0; i < 3; ++i) draw(tiny, {}, FakeWindow(0, 0));
}

TEST_F(OverlayRender, LinearTargetTakesTheColoursAsTheyAre) {
    // On a target without sRGB encoding the vertex colours pass unchanged.
    editor.reset();
    make_editor(engine_rhi::TextureFormat::Rgba8Unorm);
    target = make_target(W, H, engine_rhi::TextureFormat::Rgba8Unorm);
    const auto texels = frame_over_scene();
    ImGuiWindow* w = ImGui::FindWindowByName("engine · debug");
    ASSERT_NE(w, nullptr);
    const ImU32 packed = ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    const float a = static_cast<float>((packed >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    // Without sRGB encoding the blend happens on the stored values directly, so nothing is decoded
    // or encoded.
    auto channel = [&](int shift, float scene) {
        const float c = static_cast<float>((packed >> shift) & 0xFF) / 255.0f;
        return static_cast<int>(std::lround((c * a + scene * (1.0f - a)) * 255.0f));
    };
    const Rgba inside = rhi_test::texel(texels, W, static_cast<std::uint32_t>(w->Pos.x + 4),
                                        static_cast<std::uint32_t>(w->Pos.y + w->Size.y - 4));
    EXPECT_NEAR(inside.r, channel(IM_COL32_R_SHIFT, 0.2f), 2);
    EXPECT_NEAR(inside.b, channel(IM_COL32_B_SHIFT, 0.8f), 2);
}

}  // namespace
