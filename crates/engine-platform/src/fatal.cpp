/*
 * Reports a message and ends the process with status 1. It goes through the engine_platform
 * logger, flushed before exit, when that logger prints errors, and otherwise as a single line on
 * standard error.
 */
#include "engine_platform/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_core/log.hpp"

namespace engine_platform {

void fatal(std::string_view message) {
    auto log = engine_core::log::get("engine_platform");
    if (log->should_log(spdlog::level::err)) {
        log->error("{}", message);
        log->flush();
    } else {
        const std::string line = engine_core::log::one_line(message);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
    std::exit(1);
}

}  // namespace engine_platform
