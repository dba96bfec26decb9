// WAV files: any bytes give a sample with at least one channel, or a reason.
// The data is cut to whole samples, not to whole frames, so a last partial
// frame is allowed.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "engine_audio/sample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = engine_audio::load_wav(std::span<const std::uint8_t>(data, size));
    if (auto* s = std::get_if<engine_audio::Sample>(&r)) {
        if (s->channels == 0) std::abort();
    } else if (std::get<std::string>(r).empty()) {
        std::abort();
    }
    return 0;
}
