#pragma once

// Rendering of the voices' frames into the mixer's scratch buffer.

#include <array>
#include <cstddef>

#include "engine_audio/mixer.hpp"

namespace engine_audio::render {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using Scratch = std::array<std::array<float, 2>, kBlockFrames>;
// Ramp position t = (i + 1) / n of every frame of a block, in all four lanes.
using Ramp = std::array<F4, kBlockFrames>;

// Whether the voice has at least one whole frame to play.
bool has_frames(const Voice& v);

// Adds one voice (with frames) to scratch frames 0..n-1, ramping a 3-D voice
// from `current` to `target`, and sets `current` to `target`.
void voice(Voice& v, float bus, const Ramp& ramp, std::size_t n, Scratch& scratch);

}  // namespace engine_audio::render
