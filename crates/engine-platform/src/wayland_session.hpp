#pragma once

// What the client asks of libwayland-client itself, before SDL starts its
// video drivers: the library is loaded at run time, as SDL loads it.

#include <optional>

namespace engine_platform {

// Sends libwayland's own complaints (no XDG_RUNTIME_DIR, no compositor) to
// the log at debug level instead of standard error.
void route_wayland_log();

// Whether the compositor the environment names announces an input seat
// (wl_seat); none when there is no compositor to ask or no library to ask
// it with.
std::optional<bool> wayland_offers_seat();

}  // namespace engine_platform
