#pragma once

struct ImGuiContext;
struct SDL_Window;
union SDL_Event;

namespace engine_editor {

// The GUI's input translation for the application's SDL window (the GUI
// library's own SDL2 platform code): it collects the window's events for the
// GUI and applies the GUI's requests to the window (cursor shape, clipboard).
class InputState {
public:
    InputState() = default;
    InputState(ImGuiContext* ctx, SDL_Window* window);

    // Hands one window event to the GUI; returns whether the GUI consumed it
    // (it wants the mouse for mouse events, the keyboard for key and text events).
    bool on_event(const SDL_Event& event);
    // Feeds what was collected since the last GUI frame (and the window's
    // size, cursor and focus) into the GUI; called right before a GUI frame.
    void begin_frame();

    SDL_Window* window() const { return window_; }

private:
    ImGuiContext* ctx_ = nullptr;
    SDL_Window* window_ = nullptr;
};

}  // namespace engine_editor
