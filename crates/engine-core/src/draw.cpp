#include "engine_core/draw.hpp"

namespace engine_core::draw {

void RenderList::begin_frame() {
    sprites.clear();
    point_lights.clear();
    meshes.clear();
    sprites3d.clear();
    particles.clear();
    fires.clear();
    ui_rects.clear();
    texts.clear();
}

}  // namespace engine_core::draw
