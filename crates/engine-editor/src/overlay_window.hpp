#pragma once

#include "engine_editor/stats.hpp"

struct ImFont;

namespace engine_editor {

// Issues the overlay's window and its lines into the current GUI frame;
// `small` is the font of the small lines.
void overlay_window(const Stats& stats, ImFont* small);

}  // namespace engine_editor
