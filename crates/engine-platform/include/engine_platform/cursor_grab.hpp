#pragma once

#include "engine_platform/window.hpp"

namespace engine_platform {

// Captures the cursor for the game (locked in place, else confined to the
// window) and hides it, or releases it and shows it again.
void apply_cursor_grab(Window& window, bool grab);

}  // namespace engine_platform
