// The engine on SDL's real audio output: the disk driver (clocked at real
// time, writing what the callback produced) and drivers without any device.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine_audio/audio.hpp"
#include "engine_core/log.hpp"
#include "temp_dir.hpp"
#include "wav_bytes.hpp"

using namespace engine_audio;

namespace {

// Sets environment variables for one test and restores them afterwards.
class Env {
public:
    // Saves the value the name had, or its absence, before overwriting it. A second set of the
    // same name saves again, and the destructor's reverse walk then restores the earliest value
    // last.
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
    // Walks back from the newest save, so with repeated names the value from before the first set
    // is what remains. Names that were unset become unset again rather than empty.
    ~Env() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    // Each name paired with its value before set, or nullopt when it had none.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads the whole file and reinterprets it as native floats. A trailing partial float is dropped,
// and a file not yet created reads as empty.
std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Returns v.size() when every value is zero or v is empty, which the callers read as "no sound
// written yet".
std::size_t first_nonzero(const std::vector<float>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) return i;
    return v.size();
}

}  // namespace

// With SDL's disk driver writing to out.raw in the assets root, the played tone must appear as
// interleaved stereo floats after some leading silence, scaled by one gain, followed only by exact
// zeros.
TEST(SdlOutput, DiskDriverWritesThePlayedSound) {
    engine_core::log::configure(engine_core::log::Filter::parse("warn,engine_audio=info"),
                                engine_core::log::ColorStyle::Auto);
    AssetsRoot root;
    const std::string out_file = root.path("out.raw");
    // Both variables are set before Audio::create opens the device.
    Env env;
    env.set("SDL_AUDIODRIVER", "disk");
    env.set("SDL_DISKAUDIOFILE", out_file);

    // 0.1 s of a 16-bit mono tone whose first value is not zero.
    constexpr std::size_t kFrames = 4800;
    // A 440 Hz cosine at 48000 Hz with amplitude 16000. At i = 0 it is cos(0) × 16000 = 16000, so
    // the first nonzero float marks the tone's first frame.
    std::vector<std::int16_t> tone(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i)
        tone[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::cos(2.0 * 3.14159265 * 440.0 * i / 48000.0)));
    const std::string wav = root.write("tone.wav", wav_bytes::pcm16(1, 48000, tone));

    engine_core::log::Capture log;
    // Held in an optional so reset can close the device, and with it the file, before the final
    // read.
    std::optional<Audio> audio(Audio::create());
    ASSERT_TRUE(audio->tx) << ::testing::PrintToString(log.lines());
    ASSERT_TRUE(audio->stream);
    EXPECT_TRUE(log.contains("INFO engine_audio: audio: 48000 Hz, 2 canales, mezclador binaural propio"));
    EXPECT_EQ(audio->play(wav), VoiceId{2});

    // Wait until the whole sound and a little silence are written; the limit
    // only ends a test whose driver never writes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // Waits until, counting from the first nonzero float, the tone's 2 × 4800 floats and 2 × 512
    // more are present. With start = 0 that is 10624 floats.
    for (;;) {
        auto written = read_floats(out_file);
        const std::size_t start = first_nonzero(written);
        if (start < written.size() && written.size() >= start + 2 * (kFrames + 512)) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the disk driver wrote " << written.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    audio.reset();  // closes the device and the file

    const auto written = read_floats(out_file);
    const std::size_t start = first_nonzero(written);
    // Two floats per frame, so the tone must begin on a left-channel float.
    ASSERT_EQ(start % 2, 0u);
    // Half of π/2 is π/4, so the gain is about 0.7071 on both channels.
    const float gain = std::cos(0.5f * 1.5707964f);  // centre pan, effects bus 1
    for (std::size_t i = 0; i < kFrames; ++i) {
        // Frame 0 expects 16000 / 32768 × 0.7071 ≈ 0.3453, the same on left and right.
        const float want = static_cast<float>(tone[i]) / 32768.0f * gain;
        ASSERT_NEAR(written[start + 2 * i], want, 1e-6f) << "frame " << i;
        ASSERT_NEAR(written[start + 2 * i + 1], want, 1e-6f) << "frame " << i;
    }
    // Every float after the tone, including the trailing silence waited for above, must be exactly
    // zero.
    for (std::size_t i = start + 2 * kFrames; i < written.size(); ++i) ASSERT_EQ(written[i], 0.0f) << i;
}

// Each driver setup must log exactly its one warning and leave tx and stream empty. Every call
// must still return normally, with voice ids and the music record kept as with a device.
TEST(SdlOutput, NoDeviceDisablesTheEngineAndEveryCallStillWorks) {
    struct Case {
        const char* driver;
        const char* line;
    };
    const Case cases[] = {
        // ALSA with a configuration that knows no PCM: as on a machine without a sound card.
        {"alsa", "WARN engine_audio: audio deshabilitado: ALSA: Couldn't open audio device: No such file or directory"},
        {"no-such-driver", "WARN engine_audio: audio deshabilitado: no hay dispositivo de salida"},
    };
    AssetsRoot root;
    // An empty file given as ALSA_CONFIG_PATH, by its absolute path, so ALSA finds no PCM.
    const std::string alsa_conf = root.path(root.write("alsa.conf", {}));
    const std::string wav = root.write("a.wav", wav_bytes::pcm16(1, 48000, {1000, 2000, 3000}));
    // Env and Capture are made inside the loop, so each case starts from the original environment
    // and an empty log.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        Env env;
        env.set("SDL_AUDIODRIVER", c.driver);
        env.set("ALSA_CONFIG_PATH", alsa_conf);
        engine_core::log::Capture log;
        Audio audio = Audio::create();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(audio.tx);
        EXPECT_FALSE(audio.stream);

        audio.set_listener({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
        // Ids go 2, 3, 4 (music) and 5 with no device. The refused missing.wav takes no id, so the
        // play after it still gets 5.
        EXPECT_EQ(audio.play(wav), VoiceId{2});
        EXPECT_EQ(audio.play_at(wav, {1, 0, 0}, true), VoiceId{3});
        audio.set_voice(3, {2, 0, 0}, 0.5f);
        audio.send(Cmd::Stop{3});
        audio.play_music(wav);
        EXPECT_EQ(audio.music, std::make_pair(wav, VoiceId{4}));
        audio.set_volumes(0.5f, 0.25f);
        EXPECT_EQ(audio.play("missing.wav"), std::nullopt);
        EXPECT_EQ(audio.play(wav), VoiceId{5});
    }
}
