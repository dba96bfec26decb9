#include <cstdlib>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_platform/logging.hpp"

#include <spdlog/spdlog.h>

// init_logging installs once per process, so this file holds its only call.
TEST(InitLogging, ReadsTheFilterVariableAndInstallsOnce) {
    ::setenv(engine_platform::LOG_FILTER_ENV, "error,engine_render=info", 1);
    ::setenv(engine_platform::LOG_STYLE_ENV, "never", 1);
    engine_platform::init_logging();
    EXPECT_EQ(engine_core::log::get("engine_render::font")->level(), spdlog::level::info);
    EXPECT_EQ(engine_core::log::get("engine_plugins")->level(), spdlog::level::err);
    // libraries without engine_core find their logger in the registry
    ASSERT_NE(spdlog::get("engine_rhi"), nullptr);
    EXPECT_EQ(spdlog::get("engine_rhi")->level(), spdlog::level::err);

    ::setenv(engine_platform::LOG_FILTER_ENV, "trace", 1);
    engine_platform::init_logging();  // already installed: ignored
    EXPECT_EQ(engine_core::log::get("engine_plugins")->level(), spdlog::level::err);
}
