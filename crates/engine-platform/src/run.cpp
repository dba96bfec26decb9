#include "engine_platform/run.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// libdecor, which draws window decorations for SDL on Wayland, writes its
// complaints (no plugin directory, no plugin, so no decorations) to C's
// standard error stream and offers no way to take them. It speaks while SDL
// starts its video driver, so for that call the stream writes into memory
// instead, and what arrived is logged at debug level, line by line. Our own
// log lines keep their way to standard error: the log holds the stream it
// was given when it was set up.
class StderrToLog {
public:
    StderrToLog() : saved_(stderr), memory_(open_memstream(&text_, &size_)) {
        if (memory_) stderr = memory_;
    }
    ~StderrToLog() {
        if (!memory_) return;
        stderr = saved_;
        std::fclose(memory_);
        std::string_view rest(text_, size_);
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            if (end > 0) engine_core::log::get("engine_platform")->debug("stderr: {}", rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        std::free(text_);
    }
    StderrToLog(const StderrToLog&) = delete;
    StderrToLog& operator=(const StderrToLog&) = delete;

private:
    FILE* saved_;
    char* text_ = nullptr;
    std::size_t size_ = 0;
    FILE* memory_;
};

}  // namespace

void run(Config config, std::unique_ptr<Game> game) {
    auto log = engine_core::log::get("engine_platform");
    route_wayland_log();
    // Without a Wayland session SDL's Wayland driver would only fail before
    // X11 is tried; go to X11 directly.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!wayland || !*wayland) && !SDL_GetHint(SDL_HINT_VIDEODRIVER)) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    bool started = false;
    {
        StderrToLog quiet;
        started = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0;
    }
    if (!started) fatal("no se pudo crear el event loop");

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
