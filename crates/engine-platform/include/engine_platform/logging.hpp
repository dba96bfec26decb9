#pragma once

namespace engine_platform {

// Environment variable with the level filter, e.g. "warn,engine_plugins=info".
inline constexpr const char* LOG_FILTER_ENV = "QV_LOG";
// Environment variable with the colour style: "never", "always" or automatic.
inline constexpr const char* LOG_STYLE_ENV = "QV_LOG_STYLE";

// Sets up logging to standard error from the two variables. Never fails; a
// second call changes nothing.
void init_logging();

}  // namespace engine_platform
