#include "overlay_window.hpp"

#include <algorithm>
#include <cinttypes>

// The internal header has the vector operators and the window records.
#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

namespace engine_editor {

namespace {

constexpr std::size_t kCoplanarLines = 6;
constexpr const char* kTitle = "engine · debug";

ImVec4 rgb(int r, int g, int b) { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

// Lines in the small style.
struct Small {
    explicit Small(ImFont* font) : pushed(font != nullptr) {
        if (pushed) ImGui::PushFont(font);
    }
    ~Small() {
        if (pushed) ImGui::PopFont();
    }
    bool pushed;
};

// Whether the user is dragging or resizing the window right now.
bool held_by_user(const ImGuiWindow* window) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    return (g.MovingWindow && g.MovingWindow->RootWindow == window) || (g.ActiveId != 0 && g.ActiveIdWindow == window);
}

// The GUI keeps a window reachable by clamping its position into the
// display, and it keeps the clamped position: after the application window
// has been tiny for a moment, the overlay would stay pushed off its place.
// The clamp is applied here to the user's place instead, with the same rule,
// so the window is where the user left it whenever the display allows.
ImVec2 clamped_home(const ImGuiWindow* window, const OverlayPlace& place) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 padding = ImMax(style.DisplayWindowPadding, style.DisplaySafeAreaPadding);
    const ImVec2 min = viewport->WorkPos + padding;
    const ImVec2 max = viewport->WorkPos + viewport->WorkSize - padding;
    ImVec2 size = window->Size;
    if (ImGui::GetIO().ConfigWindowsMoveFromTitleBarOnly && !(window->Flags & ImGuiWindowFlags_NoTitleBar))
        size.y = window->TitleBarHeight();
    return ImFloor(ImClamp(ImVec2(place.home_x, place.home_y), min - size, max));
}

}  // namespace

void overlay_window(const Stats& s, ImFont* small, OverlayPlace& place) {
    ImGui::SetNextWindowPos(ImVec2(place.home_x, place.home_y), ImGuiCond_FirstUseEver);
    // Moved since the last frame (a drag is applied when the frame starts)
    // or being moved or resized now: the user's doing, which makes the new
    // place. Otherwise the window goes to its place as far as the display
    // allows; a zero-sized display is left alone, as the GUI's clamp does.
    const ImGuiWindow* before = ImGui::FindWindowByName(kTitle);
    const bool moved = before && place.shown &&
                       (before->Pos.x != place.shown_x || before->Pos.y != place.shown_y || held_by_user(before));
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (before && !moved && display.x > 0.0f && display.y > 0.0f) {
        const ImVec2 to = clamped_home(before, place);
        if (to.x != before->Pos.x || to.y != before->Pos.y) ImGui::SetNextWindowPos(to, ImGuiCond_Always);
    }
    const bool open = ImGui::Begin(kTitle);
    const ImVec2 pos = ImGui::GetWindowPos();
    if (moved || held_by_user(ImGui::GetCurrentWindow())) {
        place.home_x = pos.x;
        place.home_y = pos.y;
    }
    place.shown = true;
    place.shown_x = pos.x;
    place.shown_y = pos.y;
    if (open) {
        ImGui::Text("FPS: %.0f   frame: %.2f ms", static_cast<double>(s.fps), static_cast<double>(s.frame_ms));
        ImGui::Separator();
        ImGui::TextUnformatted("CPU");
        {
            Small style(small);
            ImGui::Text("update (juego/plugins): %.2f ms", static_cast<double>(s.update_ms));
            ImGui::Text("plan (culling/lotes/cache): %.2f ms", static_cast<double>(s.plan_ms));
            ImGui::Text("encode (comandos): %.2f ms", static_cast<double>(s.encode_ms));
        }
        ImGui::TextUnformatted("GPU");
        {
            Small style(small);
            if (s.gpu_shadow_ms > 0.0f || s.gpu_main_ms > 0.0f)
                ImGui::Text("sombras: %.2f ms   principal: %.2f ms", static_cast<double>(s.gpu_shadow_ms),
                            static_cast<double>(s.gpu_main_ms));
            else
                ImGui::TextUnformatted("sin timestamps en este adapter");
        }
        ImGui::Separator();
        ImGui::Text("draw calls: %" PRIu32 "   instancias: %" PRIu32 "   triángulos: %" PRIu64 "k", s.draw_calls,
                    s.instances, s.triangles / 1000);
        ImGui::Text("pases de sombra: %" PRIu32 "   mallas: %zu   sprites 2D: %zu", s.shadow_passes, s.meshes,
                    s.sprites);
        ImGui::Separator();
        if (!s.coplanar.empty()) {
            ImGui::TextColored(rgb(240, 120, 90), "z-fighting: %zu pares de caras coplanares", s.coplanar.size());
            Small style(small);
            const std::size_t shown = std::min(s.coplanar.size(), kCoplanarLines);
            for (std::size_t i = 0; i < shown; ++i) {
                const std::string& line = s.coplanar[i];
                ImGui::TextUnformatted(line.data(), line.data() + line.size());
            }
            if (s.coplanar.size() > kCoplanarLines) ImGui::TextUnformatted("…");
        } else {
            ImGui::TextColored(rgb(120, 200, 120), "z-fighting: ninguno");
        }
        ImGui::Separator();
        ImGui::TextUnformatted("F1: mostrar/ocultar");
    }
    ImGui::End();
}

}  // namespace engine_editor
