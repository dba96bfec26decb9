#include "wayland_session.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include "engine_core/log.hpp"

namespace engine_platform {

namespace {

// The soname is the one the probing libraries load, so this is their copy.
void* wayland_client() {
    static void* const library = [] {
        void* handle = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_GLOBAL);
        if (!handle) dlerror();  // releases the message glibc keeps for the failure
        return handle;
    }();
    return library;
}

template <class T>
T symbol(const char* name) {
    void* library = wayland_client();
    return library ? reinterpret_cast<T>(dlsym(library, name)) : nullptr;
}

// libwayland prints its own complaints on standard error whenever a library
// probes for a Wayland session: SDL's video drivers, Mesa's Vulkan
// device-selection layer. They go to our log at debug level, where they do
// not look like failures of the client.
void wayland_log(const char* fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    engine_core::log::get("engine_platform")->debug("wayland: {}", line);
}

void note_global(void* seat, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    if (std::strcmp(interface, "wl_seat") == 0) *static_cast<bool*>(seat) = true;
}

void forget_global(void*, wl_registry*, std::uint32_t) {}

}  // namespace

void route_wayland_log() {
    using SetHandler = void (*)(void (*)(const char*, va_list));
    if (auto set = symbol<SetHandler>("wl_log_set_handler_client")) set(wayland_log);
}

std::optional<bool> wayland_offers_seat() {
    // A socket handed over by the parent serves one connection only: it is
    // left to SDL.
    if (const char* socket = std::getenv("WAYLAND_SOCKET"); socket && *socket) return std::nullopt;
    const auto connect = symbol<wl_display* (*)(const char*)>("wl_display_connect");
    const auto disconnect = symbol<void (*)(wl_display*)>("wl_display_disconnect");
    const auto roundtrip = symbol<int (*)(wl_display*)>("wl_display_roundtrip");
    const auto marshal =
        symbol<wl_proxy* (*)(wl_proxy*, std::uint32_t, const wl_interface*, ...)>("wl_proxy_marshal_constructor");
    const auto add_listener = symbol<int (*)(wl_proxy*, void (**)(void), void*)>("wl_proxy_add_listener");
    const auto destroy = symbol<void (*)(wl_proxy*)>("wl_proxy_destroy");
    const auto registry_interface = symbol<const wl_interface*>("wl_registry_interface");
    if (!connect || !disconnect || !roundtrip || !marshal || !add_listener || !destroy || !registry_interface)
        return std::nullopt;

    wl_display* display = connect(nullptr);
    if (!display) return std::nullopt;
    static const wl_registry_listener listener{note_global, forget_global};
    std::optional<bool> answer;
    bool seat = false;
    // The registry announces every global at once; one round trip has them all.
    if (wl_proxy* registry =
            marshal(reinterpret_cast<wl_proxy*>(display), WL_DISPLAY_GET_REGISTRY, registry_interface, nullptr)) {
        add_listener(registry, reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener*>(&listener)),
                     &seat);
        if (roundtrip(display) >= 0) answer = seat;
        destroy(registry);
    }
    disconnect(display);
    return answer;
}

}  // namespace engine_platform
