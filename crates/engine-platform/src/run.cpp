#include "engine_platform/run.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <SDL2/SDL.h>

#include "engine_core/log.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/fatal.hpp"
#include "engine_platform/sdl_events.hpp"

namespace engine_platform {

namespace {

// libwayland prints its own complaints (no XDG_RUNTIME_DIR, no compositor)
// on standard error whenever a library probes for a Wayland session: SDL's
// video drivers, Mesa's Vulkan device-selection layer. They go to our log at
// debug level, where they do not look like failures of the client.
void wayland_log(const char* fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    engine_core::log::get("engine_platform")->debug("wayland: {}", line);
}

void route_wayland_log() {
    // The soname is the one the probing libraries load, so this is their copy.
    void* wayland = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!wayland) {
        dlerror();  // releases the message glibc keeps for the failure
        return;
    }
    using SetHandler = void (*)(void (*)(const char*, va_list));
    if (auto set = reinterpret_cast<SetHandler>(dlsym(wayland, "wl_log_set_handler_client"))) set(wayland_log);
}

}  // namespace

void run(Config config, std::unique_ptr<Game> game) {
    auto log = engine_core::log::get("engine_platform");
    route_wayland_log();
    // Without a Wayland session SDL's Wayland driver would only fail before
    // X11 is tried; go to X11 directly.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!wayland || !*wayland) && !SDL_GetHint(SDL_HINT_VIDEODRIVER)) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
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
