#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace engine_plugins {

// The "engine_plugins" logger, looked up once.
const std::shared_ptr<spdlog::logger>& plugin_logger();

}  // namespace engine_plugins
