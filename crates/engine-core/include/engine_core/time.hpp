#pragma once

#include <chrono>

namespace engine_core::time {

// Frame clock on the monotonic clock, ticked once per frame.
struct Clock {
    using Instant = std::chrono::steady_clock::time_point;

    Instant start;
    Instant last;

    Clock();
    explicit Clock(Instant now);

    // Seconds since the previous tick (0 if the clock went backwards).
    float tick();
    // Seconds from creation to the last tick; does not read the clock.
    float elapsed() const;

    // The same, with an explicit "now", for callers that already read the clock.
    float tick_at(Instant now);
};

// Whole seconds converted to f32 plus the nanoseconds divided by 1e9.
float seconds_f32(std::chrono::nanoseconds d);

}  // namespace engine_core::time
