#include "engine_editor/input_state.hpp"

#include <cfloat>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

namespace engine_editor {

InputState::InputState(ImGuiContext* ctx, SDL_Window* window) : ctx_(ctx), window_(window) {
    ImGui::SetCurrentContext(ctx_);
    // No graphics API of SDL's is involved: the "Vulkan" entry point is the
    // one that sets up nothing beyond the window.
    ImGui_ImplSDL2_InitForVulkan(window_);
}

bool InputState::on_event(const SDL_Event& event) {
    if (!ctx_) return false;
    ImGui::SetCurrentContext(ctx_);
    // The return value says "handled", not "consumed"; what the GUI wants to
    // keep for itself is in its capture flags.
    ImGui_ImplSDL2_ProcessEvent(&event);
    const ImGuiIO& io = ImGui::GetIO();
    switch (event.type) {
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL: return io.WantCaptureMouse;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING: return io.WantCaptureKeyboard;
        default: return false;
    }
}

void InputState::begin_frame() {
    if (!ctx_) return;
    ImGui::SetCurrentContext(ctx_);
    // A grabbed cursor belongs to the game: the GUI leaves its shape and
    // visibility alone (it would show it again every frame), and the hidden
    // pointer hovers nothing, so the game's clicks are never taken.
    ImGuiIO& io = ImGui::GetIO();
    const bool grabbed = SDL_GetRelativeMouseMode() || SDL_GetWindowMouseGrab(window_);
    if (grabbed)
        io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    else
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplSDL2_NewFrame();
    // The platform code takes the pointer from SDL's global mouse state minus
    // the window's position, which is wrong where the window system does not
    // report that position (X11 without a window manager). SDL's own
    // window-relative state, fed by the window's events, is right everywhere.
    if (grabbed) {
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    } else if (SDL_GetMouseFocus() == window_) {
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
    }
}

}  // namespace engine_editor
