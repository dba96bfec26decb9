/*
 * Converts steady-clock instants into float seconds for frame timing. tick_at returns the step
 * since the previous tick, and elapsed spans from construction to the last tick.
 */
#include "engine_core/time.hpp"

namespace engine_core::time {

Clock::Clock() : Clock(std::chrono::steady_clock::now()) {}

Clock::Clock(Instant now) : start(now), last(now) {}

float seconds_f32(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0.0f;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = d - secs;
    return static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

float Clock::tick() { return tick_at(std::chrono::steady_clock::now()); }

float Clock::tick_at(Instant now) {
    // An earlier instant gives a zero step, yet it still becomes last, so elapsed can shrink: 12.5
    // s then 11 s leaves elapsed at 1.0.
    auto dt = now < last ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - last);
    last = now;
    return seconds_f32(dt);
}

float Clock::elapsed() const { return seconds_f32(last - start); }

}  // namespace engine_core::time
