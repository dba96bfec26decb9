// The mixer alone: 64 positioned looping voices that move every block, 48 kHz
// stereo, 128-frame blocks. "rtf" is CPU time divided by audio time.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine_audio/mixer.hpp"

using namespace engine_audio;

// Sets up the 64 voices once, outside the timed loop, so each iteration times only 64 position
// updates plus one 128-frame mix.
static void BM_Mixer64Positioned(benchmark::State& state) {
    constexpr float kRate = 48000.0f;
    constexpr std::size_t kBlock = 128;
    auto [tx, rx] = make_channel();
    Mixer mixer(std::move(rx), kRate);

    // One second of 44.1 kHz mono noise, so every voice is resampled.
    std::vector<float> data(44100);
    std::uint32_t seed = 1;
    for (float& v : data) {
        // A fixed seed makes every run mix the same data. seed >> 8 keeps 24 bits, dividing by
        // 2^24 gives [0, 1), and the scaling maps that to [-0.1, 0.1).
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f * 0.2f - 0.1f;
    }
    auto sample = std::make_shared<const Sample>(Sample{std::move(data), 44100, 1});
    // Ids 1 to 64 fill kMaxVoices exactly, and every voice is looped, so none is evicted or
    // finishes; the check after the loop relies on this.
    for (VoiceId id = 1; id <= 64; ++id) {
        const float a = static_cast<float>(id) * 0.3f;
        tx.send(Cmd::Play{.position = glm::vec3(std::cos(a) * 5.0f, 1.0f, std::sin(a) * 5.0f),
                          .occlusion = 0.0f,
                          .ref_distance = 6.0f,
                          .sample = sample,
                          .id = id,
                          .volume = 1.0f,
                          .pan = 0.5f,
                          .looped = true,
                          .music = false});
    }

    std::vector<float> buffer(kBlock * 2);
    std::size_t blocks = 0;
    for (auto _ : state) {
        // Audio time already rendered; for example, after 375 blocks t = 375 * 128 / 48000 = 1 s.
        const float t = static_cast<float>(blocks) * (kBlock / kRate);
        for (VoiceId id = 1; id <= 64; ++id) {
            const float a = static_cast<float>(id) * 0.3f + t;
            // The radius swings between 2 and 10 units.
            const float r = 2.0f + 8.0f * (0.5f + 0.5f * std::sin(t * 0.7f + static_cast<float>(id)));
            tx.send(Cmd::SetVoice{id, {std::cos(a) * r, std::sin(t + static_cast<float>(id)), std::sin(a) * r},
                                  0.3f * (0.5f + 0.5f * std::cos(t))});
        }
        // Two channels and 256 floats make exactly one 128-frame block per call, and that call
        // also drains the 64 SetVoice commands just sent.
        data_callback_f32(mixer, 2, buffer);
        benchmark::DoNotOptimize(buffer.data());
        ++blocks;
    }
    if (mixer.voices.size() != 64) state.SkipWithError("voices were lost");
    const double audio_seconds = static_cast<double>(blocks) * kBlock / kRate;
    // kIsRate divides the audio seconds by CPU time and kInvert flips the result, so the counter
    // is CPU time per audio second; for example, 0.05 s of CPU for 1 s of audio gives 0.05.
    state.counters["rtf"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["voices"] = static_cast<double>(mixer.voices.size());
}
BENCHMARK(BM_Mixer64Positioned);

BENCHMARK_MAIN();
