/*
 * Grabs or releases the mouse for a window through SDL: relative mode first, with a plain window
 * grab as the fallback, and the cursor hidden while grabbed.
 */
#include "engine_platform/cursor_grab.hpp"

#include <SDL2/SDL.h>

#include "engine_core/log.hpp"

namespace engine_platform {

void apply_cursor_grab(Window& window, bool grab) {
    SDL_Window* w = window.sdl();
    if (grab) {
        // Relative mode keeps the cursor in place and reports only motion.
        if (SDL_SetRelativeMouseMode(SDL_TRUE) != 0) {
            // Cleared first, so an empty error after a failed fallback grab means the window
            // system refused without giving a reason.
            SDL_ClearError();
            SDL_SetWindowMouseGrab(w, SDL_TRUE);
            if (!SDL_GetWindowMouseGrab(w)) {
                const char* err = SDL_GetError();
                engine_core::log::get("engine_platform")
                    ->warn("no se pudo capturar el cursor: {}", *err ? err : "el sistema de ventanas lo rechazó");
            }
        }
        SDL_ShowCursor(SDL_DISABLE);
    } else {
        SDL_SetRelativeMouseMode(SDL_FALSE);
        SDL_SetWindowMouseGrab(w, SDL_FALSE);
        SDL_ShowCursor(SDL_ENABLE);
    }
}

}  // namespace engine_platform
