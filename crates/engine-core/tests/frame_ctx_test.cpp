/*
 * Checks that FrameCtx refers to state the application owns, so writes made through the context
 * land in the caller's own variables, render list and asset store. A recording asset store logs
 * each call as text, which lets the test compare the exact call sequence. Fixed text metrics give
 * widths the test can predict.
 */
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/frame.hpp"

using namespace engine_core;

namespace {

// A recording asset store, the seam through which the plugin runtime reaches
// the renderer.
struct RecordingAssets final : assets::Assets {
    // One entry per call, in call order, such as "pixel 2x3".
    std::vector<std::string> calls;
    assets::TextureId load_texture(std::string_view p) override {
        calls.push_back("load_texture " + std::string(p));
        return 0;
    }
    assets::TextureId create_texture_rgba(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t>) override {
        calls.push_back("rgba " + std::to_string(w) + "x" + std::to_string(h));
        return 1;
    }
    assets::TextureId create_texture_pixel(std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t>) override {
        calls.push_back("pixel " + std::to_string(w) + "x" + std::to_string(h));
        return 2;
    }
    assets::MeshId create_mesh(const assets::MeshData& m) override {
        calls.push_back("mesh " + std::to_string(m.vertices.size()));
        return 0;
    }
    assets::MeshId load_mesh(std::string_view p) override {
        calls.push_back("load_mesh " + std::string(p));
        return 0;
    }
    void free_mesh(assets::MeshId id) override { calls.push_back("free_mesh " + std::to_string(id)); }
    void free_texture(assets::TextureId id) override { calls.push_back("free_texture " + std::to_string(id)); }
};

struct FixedMetrics final : TextMetrics {
    // Eight units per byte at scale 1, so text_width("abc", 2) = 3 × 8 × 2 = 48.
    float text_width(std::string_view t, float s) const override { return static_cast<float>(t.size()) * 8 * s; }
    float line_height(float s) const override { return 8 * s; }
};

// A game update that only reads.
void passive_update(FrameCtx& ctx) { (void)ctx.input.axis(); }

}  // namespace

TEST(FrameCtx, BorrowsTheApplicationState) {
    input::Input in;
    draw::RenderList rl;
    RecordingAssets assets;
    FixedMetrics metrics;
    i18n::Locales locales("en");
    bool want_grab = false, quit = false;
    std::optional<std::string> pending;
    std::string locale = "es";
    // Fields bind in declaration order; the last four values are not checked by this test.
    FrameCtx ctx{in, rl, assets, want_grab, quit, locale, locales, pending, metrics, {800, 600}, 0.016f, 1.0f, 0.5f};

    // An update that only reads must leave every flag and the pending locale untouched.
    passive_update(ctx);
    EXPECT_FALSE(want_grab);
    EXPECT_FALSE(quit);
    EXPECT_FALSE(pending.has_value());

    // Writes through ctx must show up in the local variables declared above, which holds only if
    // the context refers to them and does not copy them.
    ctx.want_grab = true;
    ctx.quit = true;
    ctx.pending_locale = "en";
    ctx.render_list.sprites.push_back({});
    ctx.assets.create_texture_pixel(2, 3, {});
    ctx.assets.free_texture(0);
    EXPECT_TRUE(want_grab);
    EXPECT_TRUE(quit);
    EXPECT_EQ(pending, "en");
    EXPECT_EQ(rl.sprites.size(), 1u);
    // The recorder saw exactly the two calls made through ctx.assets, in that order.
    EXPECT_EQ(assets.calls, (std::vector<std::string>{"pixel 2x3", "free_texture 0"}));
    EXPECT_EQ(ctx.text_metrics.text_width("abc", 2.0f), 48.0f);
}
