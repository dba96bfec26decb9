/*
 * Catches SIGINT and SIGTERM. Until close_signals_reach_the_event_loop is called, either signal
 * ends the process at once with status 0. After that call, the handler only sets a flag, which the
 * event loop reads through close_signal_received.
 */
#include "engine_platform/close_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace engine_platform {

namespace {

// Both lock-free: written from a signal handler.
std::atomic<bool> starting{true};
std::atomic<bool> received{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_close_signal(int) {
    if (starting.load()) _exit(0);
    received.store(true);
}

}  // namespace

void install_close_signals() {
    struct sigaction ours {};
    ours.sa_handler = on_close_signal;
    sigemptyset(&ours.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    ours.sa_flags = SA_RESTART;
    sigaction(SIGINT, &ours, nullptr);
    sigaction(SIGTERM, &ours, nullptr);
}

void close_signals_reach_the_event_loop() { starting.store(false); }

bool close_signal_received() { return received.load(); }

}  // namespace engine_platform
