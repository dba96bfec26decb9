#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "engine_audio/cmd.hpp"
#include "engine_audio/sample.hpp"

namespace engine_audio {

// Per-ear parameters of a 3-D voice: levels, interaural delays in output
// samples (fractional) and one-pole low-pass coefficients (1 = unfiltered).
struct BinauralParams {
    float gain_left = 0.0f;
    float gain_right = 0.0f;
    float delay_left = 0.0f;
    float delay_right = 0.0f;
    float lp_left = 1.0f;
    float lp_right = 1.0f;
};

// Peaking biquad (coefficients normalised by a0), transposed direct form II.
struct PeakingFilter {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float z1 = 0.0f, z2 = 0.0f;

    // New coefficients for centre frequency f0 (Hz) and gain (dB) at Q = 2;
    // the state carries over.
    void set(float f0, float gain_db, float rate);
    float process(float x) {
        float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

inline constexpr std::size_t kMaxVoices = 64;
inline constexpr std::size_t kBlockFrames = 128;
inline constexpr std::size_t kRingSize = 256;

struct Voice {
    // The 256-sample interaural delay line, kept twice in a row (sample p at
    // p and p + 256) so that reading two neighbours never wraps.
    std::array<float, 2 * kRingSize> ring{};
    std::size_t ring_pos = 0;  // write position, wraps at 256
    std::optional<glm::vec3> position;    // none for a 2-D voice
    float occlusion = 0.0f;
    float ref_distance = 0.0f;
    std::shared_ptr<const Sample> sample;
    VoiceId id = 0;
    double cursor = 0.0;  // read position in sample frames
    double step = 0.0;    // sample rate / output rate
    std::array<float, 2> lp_state{};
    BinauralParams current;
    BinauralParams target;
    float volume = 1.0f;
    float pan = 0.5f;
    PeakingFilter eq;
    bool looped = false;
    bool music = false;
    bool finished = false;
};

// The real-time half of the engine. Lives on the output stream's thread once
// the stream exists; everything it needs arrives through `rx`.
class Mixer {
public:
    Mixer(CmdReceiver rx, float rate);

    // Applies every pending command in arrival order, without blocking.
    void handle_cmds();
    // Renders n frames (1..128) into the first n scratch frames.
    void process_block(std::size_t n);
    // The voice's per-ear parameters for the current listener. Pure.
    BinauralParams binaural(const Voice& voice) const;

    CmdReceiver rx;
    std::vector<Voice> voices;  // oldest first, at most 64
    std::array<std::array<float, 2>, kBlockFrames> scratch{};
    Listener listener;
    float rate;
    float sfx = 1.0f;
    float music = 1.0f;

private:
    void apply(Cmd& cmd);
    void start_voice(Cmd::Play& play);
};

// Data callbacks of the output stream: fill an interleaved buffer for
// `channels` device channels (samples after the last whole frame untouched).
void data_callback_f32(Mixer& mixer, std::uint16_t channels, std::span<float> out);
void data_callback_i16(Mixer& mixer, std::uint16_t channels, std::span<std::int16_t> out);
// Error callback of the output stream: logs the error; the stream goes on.
void error_callback(std::string_view text);

// f32 to i16 with clamping to [-1, 1], truncation towards zero, NaN as 0.
std::int16_t to_i16(float v);

}  // namespace engine_audio
