// Where the overlay's window stands while the application window changes
// size: the GUI's display follows the SDL window's size, the pointer is
// scripted into the GUI before each frame.
#include <cfloat>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "editor_fixture.hpp"

using editor_test::EditorTest;

namespace {

// The pointer as the GUI sees it at the start of each frame, set after the
// platform code has read SDL's (which the offscreen driver never moves).
class Pointer {
public:
    explicit Pointer(ImGuiContext* ctx) : ctx_(ctx) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_NewFramePre;
        hook.UserData = this;
        hook.Callback = [](ImGuiContext*, ImGuiContextHook* h) {
            auto* self = static_cast<Pointer*>(h->UserData);
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = self->pos;
            io.MouseDown[0] = self->down;
        };
        id_ = ImGui::AddContextHook(ctx, &hook);
    }
    ~Pointer() { ImGui::RemoveContextHook(ctx_, id_); }
    Pointer(const Pointer&) = delete;
    Pointer& operator=(const Pointer&) = delete;

    ImVec2 pos{-FLT_MAX, -FLT_MAX};
    bool down = false;

private:
    ImGuiContext* ctx_;
    ImGuiID id_ = 0;
};

class OverlayPlace : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        make_editor(engine_rhi::TextureFormat::Rgba8UnormSrgb);
        target = make_target(640, 480, engine_rhi::TextureFormat::Rgba8UnormSrgb);
        pointer.emplace(ctx());
        frames(3);  // a new window is laid out unseen first, then fits its content
    }
    void TearDown() override {
        pointer.reset();
        target = {};
        EditorTest::TearDown();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) draw(target, {});
    }
    void window_size(int w, int h) {
        SDL_SetWindowSize(window, w, h);
        frames(2);
    }
    ImVec2 place() {
        const ImGuiWindow* w = ImGui::FindWindowByName("engine · debug");
        EXPECT_NE(w, nullptr);
        return w ? w->Pos : ImVec2(-1.0f, -1.0f);
    }
    // Drags the window by its title bar from `grab` to `to`, in steps.
    void drag(ImVec2 grab, ImVec2 to) {
        pointer->pos = grab;
        frames(1);  // hovered
        pointer->down = true;
        frames(1);  // pressed: the move starts
        for (int i = 1; i <= 4; ++i) {
            pointer->pos = ImVec2(grab.x + (to.x - grab.x) * static_cast<float>(i) / 4.0f,
                                  grab.y + (to.y - grab.y) * static_cast<float>(i) / 4.0f);
            frames(1);
        }
        pointer->down = false;
        frames(1);
        pointer->pos = ImVec2(-FLT_MAX, -FLT_MAX);
        frames(1);
    }

    engine_rhi::Texture target;
    std::optional<Pointer> pointer;
};

#define EXPECT_PLACE(p, px, py)    \
    do {                           \
        const ImVec2 at_ = (p);    \
        EXPECT_EQ(at_.x, (px));    \
        EXPECT_EQ(at_.y, (py));    \
    } while (0)

}  // namespace

// The window that shrank to one pixel pushed the overlay to (-18, -18) for
// good; it must come back to its default place once there is room again.
TEST_F(OverlayPlace, TinyWindowThenItsSizeAgainBringsTheDefaultPlaceBack) {
    EXPECT_PLACE(place(), 12.0f, 12.0f);
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{640, 1}, std::pair{1, 480}, std::pair{20, 20}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        window_size(w, h);
        window_size(640, 480);
        EXPECT_PLACE(place(), 12.0f, 12.0f);
    }
    // A small window that still has room at (12, 12) never moves it.
    SDL_SetWindowSize(window, 200, 150);
    for (int i = 0; i < 3; ++i) {
        frames(1);
        EXPECT_PLACE(place(), 12.0f, 12.0f);
    }
}

TEST_F(OverlayPlace, APlaceTheUserChoseIsKeptThroughATinyWindow) {
    drag({60.0f, 20.0f}, {248.0f, 158.0f});
    EXPECT_PLACE(place(), 200.0f, 150.0f);
    window_size(1, 1);
    EXPECT_NE(place().x, 200.0f);
    window_size(640, 480);
    EXPECT_PLACE(place(), 200.0f, 150.0f);
}

// While the window is too small for the user's place the overlay is kept
// reachable inside it, as the GUI does for every window; the place itself
// is kept for when the window grows again.
TEST_F(OverlayPlace, APlaceOutsideASmallerWindowIsClampedOnlyWhileItIsSmall) {
    drag({60.0f, 20.0f}, {548.0f, 408.0f});
    EXPECT_PLACE(place(), 500.0f, 400.0f);
    window_size(300, 200);
    const ImVec2 small = place();
    EXPECT_LE(small.x, 300.0f - 19.0f);
    EXPECT_LE(small.y, 200.0f - 19.0f);
    window_size(640, 480);
    EXPECT_PLACE(place(), 500.0f, 400.0f);

    // A drag while the window is small sets a new place.
    window_size(300, 200);
    drag({small.x + 8.0f, small.y + 8.0f}, {38.0f, 38.0f});  // by the part still in view
    EXPECT_PLACE(place(), 30.0f, 30.0f);
    window_size(640, 480);
    EXPECT_PLACE(place(), 30.0f, 30.0f);
}
