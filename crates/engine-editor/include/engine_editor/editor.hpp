#pragma once

#include <memory>

#include "engine_editor/gui_renderer.hpp"
#include "engine_editor/input_state.hpp"
#include "engine_editor/stats.hpp"
#include "engine_rhi/engine_rhi.hpp"

struct ImGuiContext;
struct ImFont;
struct SDL_Window;

namespace engine_editor {

// Where the overlay's window goes, in GUI points from the application
// window's top-left corner: the place the user chose, (12, 12) until the
// window is moved, and where it stood after the last frame.
struct OverlayPlace {
    float home_x = 12.0f, home_y = 12.0f;
    bool shown = false;
    float shown_x = 0.0f, shown_y = 0.0f;
};

struct ContextDeleter {
    void operator()(ImGuiContext* ctx) const;
};

// The debug overlay: a diagnostic window drawn with Dear ImGui on top of the
// frame, toggled by the shell through `visible`.
class Editor {
public:
    // `window` is the application's SDL window, whose events and cursor the
    // GUI uses; `format` is the surface's colour format.
    Editor(const engine_rhi::Gpu& gpu, SDL_Window* window, engine_rhi::TextureFormat format);
    Editor(Editor&&) = default;
    Editor& operator=(Editor&&) = default;

    // Runs one GUI frame and records the overlay's uploads and pass into
    // `encoder`, on top of what `view` already holds. Nothing while hidden.
    // `window` gives the inner size in physical pixels.
    void draw(const engine_rhi::Gpu& gpu, const engine_rhi::Window& window, const engine_rhi::TextureView& view,
              engine_rhi::CommandEncoder& encoder, Stats stats);

    std::unique_ptr<ImGuiContext, ContextDeleter> ctx;
    InputState input_state;
    GuiRenderer gui_renderer;
    bool visible = true;

private:
    ImFont* small_font_ = nullptr;  // owned by the context's atlas
    OverlayPlace place_;
};

}  // namespace engine_editor
