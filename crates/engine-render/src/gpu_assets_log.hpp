/*
 * Provides the asset store's single shared logger, which is fetched once by target name and then
 * returned by reference.
 */
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "engine_core/log.hpp"

namespace engine_render::gpu_assets {

// The store's logger, target "engine_render::gpu_assets".
inline const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> logger = engine_core::log::get("engine_render::gpu_assets");
    return logger;
}

}  // namespace engine_render::gpu_assets
