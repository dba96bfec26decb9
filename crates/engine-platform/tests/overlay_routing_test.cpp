/*
 * Tests the overlay's event routing rule and its per-frame statistics. overlay_keeps takes an
 * event kind and whether the overlay consumed the event. overlay_stats builds a snapshot from the
 * render list, the render stats and the frame and update times.
 */
#include <gtest/gtest.h>

#include "engine_platform/app.hpp"

using engine_platform::overlay_keeps;
using engine_platform::overlay_stats;
using Kind = engine_platform::WindowEvent::Kind;

TEST(OverlayRouting, ConsumedEventsStopExceptResizeCloseAndRedraw) {
    for (Kind k : {Kind::KeyboardInput, Kind::CursorMoved, Kind::MouseWheel, Kind::MouseInput, Kind::Focused,
                   Kind::Other}) {
        // For input kinds the answer follows the consumed flag. Resize, close and redraw give
        // false either way, so they always go on.
        EXPECT_TRUE(overlay_keeps(k, true)) << static_cast<int>(k);
        EXPECT_FALSE(overlay_keeps(k, false)) << static_cast<int>(k);
    }
    for (Kind k : {Kind::Resized, Kind::CloseRequested, Kind::RedrawRequested}) {
        EXPECT_FALSE(overlay_keeps(k, true)) << static_cast<int>(k);
        EXPECT_FALSE(overlay_keeps(k, false)) << static_cast<int>(k);
    }
}

TEST(OverlayStats, FilledFromTheFrame) {
    engine_core::draw::RenderList list;
    list.sprites.resize(3);
    list.meshes.resize(5);
    engine_render::RenderStats r;
    r.triangles = 1500;
    r.draw_calls = 7;
    r.instances = 9;
    r.shadow_passes = 2;
    r.plan_ms = 0.25f;
    r.encode_ms = 0.5f;
    r.gpu_shadow_ms = 1.5f;
    r.gpu_main_ms = 2.5f;
    const std::vector<std::string> lines{"a", "b"};
    const auto s = overlay_stats(lines, list, r, 0.02f, 0.004f);
    // The same data pointer shows that coplanar refers to the caller's lines rather than holding a
    // copy.
    EXPECT_EQ(s.coplanar.data(), lines.data());
    EXPECT_EQ(s.coplanar.size(), 2u);
    EXPECT_EQ(s.sprites, 3u);
    EXPECT_EQ(s.meshes, 5u);
    EXPECT_EQ(s.triangles, 1500u);
    // A 0.02 s frame gives 50 fps and 20 ms, and a 0.004 s update gives 4 ms.
    EXPECT_FLOAT_EQ(s.fps, 50.0f);
    EXPECT_FLOAT_EQ(s.frame_ms, 20.0f);
    EXPECT_FLOAT_EQ(s.update_ms, 4.0f);
    EXPECT_EQ(s.plan_ms, 0.25f);
    EXPECT_EQ(s.encode_ms, 0.5f);
    EXPECT_EQ(s.gpu_shadow_ms, 1.5f);
    EXPECT_EQ(s.gpu_main_ms, 2.5f);
    EXPECT_EQ(s.draw_calls, 7u);
    EXPECT_EQ(s.instances, 9u);
    EXPECT_EQ(s.shadow_passes, 2u);
    // A zero or negative frame time gives 0 fps instead of dividing by it.
    EXPECT_EQ(overlay_stats({}, list, r, 0.0f, 0.0f).fps, 0.0f);
    EXPECT_EQ(overlay_stats({}, list, r, -0.1f, 0.0f).fps, 0.0f);
}
