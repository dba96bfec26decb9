#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace engine_audio {

// A decoded sound: interleaved f32 values, frame after frame. Immutable once
// built and shared (std::shared_ptr<const Sample>) by the load cache and every
// voice that plays it.
struct Sample {
    std::vector<float> data;
    std::uint32_t rate = 0;      // frames per second, as stored in the file
    std::uint16_t channels = 1;  // at least 1
};

// Decodes a RIFF/WAVE file with 8/16/24/32-bit integer PCM or 32-bit float
// samples. Returns the sample or the error text.
std::variant<Sample, std::string> load_wav(std::span<const std::uint8_t> bytes);

}  // namespace engine_audio
