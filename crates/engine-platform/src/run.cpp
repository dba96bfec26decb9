#include "engine_platform/run.hpp"

#include <SDL2/SDL.h>

#include "engine_core/log.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/fatal.hpp"
#include "engine_platform/sdl_events.hpp"

namespace engine_platform {

void run(Config config, std::unique_ptr<Game> game) {
    auto log = engine_core::log::get("engine_platform");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) fatal("no se pudo crear el event loop");

    std::unique_ptr<Gamepads> gamepads;
    auto made = Gamepads::create();
    if (auto* err = std::get_if<std::string>(&made)) {
        log->warn("sin soporte de gamepad: {}", *err);
    } else {
        gamepads = std::move(std::get<std::unique_ptr<Gamepads>>(made));
        for (const auto& pad : gamepads->pads()) log->info("gamepad: {}", pad.name);
    }

    {
        App app(std::move(config), std::move(game), std::move(gamepads));
        EventLoop loop;
        app.resumed(loop);
        run_event_loop(app, loop);
    }
    SDL_Quit();
}

}  // namespace engine_platform
