#pragma once

#include <memory>

#include "engine_platform/config.hpp"
#include "engine_platform/game.hpp"

namespace engine_platform {

// Creates the event loop and the gamepad facility, then runs the game until
// the window closes or the game quits. The game is destroyed before return.
void run(Config config, std::unique_ptr<Game> game);

}  // namespace engine_platform
