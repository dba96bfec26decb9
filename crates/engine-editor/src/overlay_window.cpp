#include "overlay_window.hpp"

#include <algorithm>
#include <cinttypes>

#include <imgui.h>

namespace engine_editor {

namespace {

constexpr std::size_t kCoplanarLines = 6;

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

}  // namespace

void overlay_window(const Stats& s, ImFont* small) {
    ImGui::SetNextWindowPos(ImVec2(12.0f, 12.0f), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("engine · debug")) {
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
