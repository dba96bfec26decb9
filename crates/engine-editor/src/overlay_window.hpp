#pragma once

#include "engine_editor/editor.hpp"
#include "engine_editor/stats.hpp"

struct ImFont;

namespace engine_editor {

// Issues the overlay's window and its lines into the current GUI frame;
// `small` is the font of the small lines. `place` keeps where the user put
// the window, which is where it goes back to whenever the application
// window is large enough again.
void overlay_window(const Stats& stats, ImFont* small, OverlayPlace& place);

}  // namespace engine_editor
