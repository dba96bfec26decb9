#pragma once

#include <chrono>
#include <thread>

namespace rhi_test {

// How long a test waits for something that comes on its own (a callback, a
// frame reaching the X server, a server's socket): far beyond what the
// slowest, busiest machine needs, so that only a fault runs into it.
inline constexpr std::chrono::minutes kEventLimit{3};

// Asks `done` until it answers true or kEventLimit has passed, pausing
// `pause` between two questions; its last answer.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    const auto end = std::chrono::steady_clock::now() + kEventLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        else
            std::this_thread::yield();
    }
    return true;
}

}  // namespace rhi_test
