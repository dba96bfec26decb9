#pragma once

#include <string_view>

namespace engine_platform {

// Ends the process after a start-up failure that leaves no way to run. The
// message goes to standard error whatever the log filter says.
[[noreturn]] void fatal(std::string_view message);

}  // namespace engine_platform
