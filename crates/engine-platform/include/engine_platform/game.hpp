#pragma once

#include "engine_core/frame.hpp"

namespace engine_platform {

// What the platform drives: init once after the window and the GPU exist,
// update on every redraw request before drawing.
class Game {
public:
    virtual ~Game() = default;
    virtual void init() = 0;
    virtual void update(engine_core::FrameCtx& ctx) = 0;
};

}  // namespace engine_platform
