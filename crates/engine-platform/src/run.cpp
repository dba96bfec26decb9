#include "engine_platform/run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <SDL2/SDL.h>

#include "engine_core/log.hpp"
#include "engine_platform/app.hpp"
#include "engine_platform/fatal.hpp"
#include "engine_platform/sdl_events.hpp"
#include "wayland_session.hpp"

namespace engine_platform {

namespace {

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

bool is_wayland(std::string_view driver) {
    return driver.size() == 7 && std::equal(driver.begin(), driver.end(), "wayland", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
}

// Whether the Wayland compositor announces no input seat, said at debug level.
bool seatless_wayland() {
    if (wayland_offers_seat() != false) return false;
    engine_core::log::get("engine_platform")
        ->debug("wayland: el compositor no anuncia ningún wl_seat; no uso el driver wayland de SDL");
    return true;
}

// Chooses the video drivers SDL tries; false when none is left to try.
// Without a Wayland session SDL's Wayland driver would only fail before X11
// is tried: X11 directly. SDL 2.26's Wayland driver crashes while it starts
// on a compositor that announces no input seat (weston's headless back end,
// a kiosk without input devices): it sets up the pointer of a seat it never
// made. On such a compositor the Wayland driver is left out of the list the
// user gave, or X11 is tried when the user gave none.
bool choose_video_drivers() {
    const char* given = SDL_GetHint(SDL_HINT_VIDEODRIVER);  // the environment's SDL_VIDEODRIVER included
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!given || !*given) {
        // Above an empty SDL_VIDEODRIVER, which SDL would read as no choice.
        if (!wayland || !*wayland || seatless_wayland())
            SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
        return true;
    }
    std::vector<std::string> drivers;
    bool wants_wayland = false;
    for (std::string_view rest = given; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        drivers.emplace_back(rest.substr(0, comma));
        wants_wayland = wants_wayland || is_wayland(drivers.back());
        rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    if (!wants_wayland || !seatless_wayland()) return true;
    std::erase_if(drivers, [](const std::string& d) { return is_wayland(d) || d.empty(); });
    if (drivers.empty()) return false;
    std::string list = drivers.front();
    for (std::size_t i = 1; i < drivers.size(); ++i) (list += ',') += drivers[i];
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, list.c_str(), SDL_HINT_OVERRIDE);
    return true;
}

}  // namespace

void run(Config config, std::unique_ptr<Game> game) {
    auto log = engine_core::log::get("engine_platform");
    route_wayland_log();
    bool started = choose_video_drivers();
    if (started) {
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
