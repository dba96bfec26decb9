#include "engine_editor/editor.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_impl_sdl.h>

#include "embedded.hpp"
#include "overlay_window.hpp"

namespace engine_editor {

namespace {

// Pixel sizes of the default and the small text.
constexpr float kDefaultSize = 15.0f;
constexpr float kSmallSize = 12.0f;

// Basic Latin and Latin-1 (the Spanish letters, the middle dot) and the
// ellipsis; ImGui keeps a pointer, so the table is static.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0};

ImFont* add_font(ImFontAtlas& atlas, float size) {
    const auto bytes = embedded::overlay_font();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes are the program's own read-only data
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), size,
                                      &cfg, kGlyphRanges);
}

}  // namespace

void ContextDeleter::operator()(ImGuiContext* ctx) const {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    if (ImGui::GetIO().BackendPlatformUserData) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(ctx);
    if (previous != ctx) ImGui::SetCurrentContext(previous);
}

Editor::Editor(const engine_rhi::Gpu& gpu, SDL_Window* window, engine_rhi::TextureFormat format)
    : ctx(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(ctx.get());
    ImGuiIO& io = ImGui::GetIO();
    // A moved window keeps its place for the run; nothing is written to disk.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.FontDefault = add_font(*io.Fonts, kDefaultSize);
    small_font_ = add_font(*io.Fonts, kSmallSize);
    io.Fonts->Build();

    input_state = InputState(ctx.get(), window);
    gui_renderer = GuiRenderer(gpu.device, format);
    visible = true;
}

void Editor::draw(const engine_rhi::Gpu& gpu, const engine_rhi::Window& window, const engine_rhi::TextureView& view,
                  engine_rhi::CommandEncoder& encoder, Stats stats) {
    if (!visible) return;
    ImGui::SetCurrentContext(ctx.get());

    input_state.begin_frame();
    ImGui::NewFrame();
    overlay_window(stats, small_font_, place_);
    // Ends the frame and tessellates its shapes at the current ratio.
    ImGui::Render();

    const ImGuiIO& io = ImGui::GetIO();
    const ScreenDescriptor screen = screen_description(window.inner_size(), io.DisplayFramebufferScale.x);
    gui_renderer.render(gpu, encoder, view, *ImGui::GetDrawData(), *io.Fonts, screen);
}

}  // namespace engine_editor
