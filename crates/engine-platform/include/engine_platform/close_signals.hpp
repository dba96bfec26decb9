#pragma once

// SIGINT and SIGTERM ask the client to close, as closing its window does.
// While the client starts (the window, the GPU, the plugins loading),
// nothing of the run is worth saving yet and a module may take a while to
// load: a close signal then ends the process at once. From the event loop
// on, it is a close request the loop takes like any other, so that the
// saves are written on the way out.

namespace engine_platform {

// First thing at start-up, before anything (SDL included) installs handlers.
void install_close_signals();
// The client is past its start: signals become close requests from here on.
void close_signals_reach_the_event_loop();
// Whether a close signal came since the start was over.
bool close_signal_received();

}  // namespace engine_platform
