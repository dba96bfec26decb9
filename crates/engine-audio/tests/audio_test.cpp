/*
 * Tests the Audio front end against a fake output: the commands each call puts on the channel to
 * the mixer, how voice ids are handed out, the clamping or dropping of bad values, what creation
 * does with usable and unusable outputs, and how sounds are loaded, cached and reported when they
 * fail. The fixture reads commands straight off the mixer's receiving end through the fake
 * output's callback. Each test therefore checks exactly the commands the mixer would receive, in
 * the order it would receive them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "engine_audio/audio.hpp"
#include "engine_core/log.hpp"
#include "fake_output.hpp"
#include "temp_dir.hpp"
#include "wav_bytes.hpp"

using namespace engine_audio;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An engine on the fake output with two sounds in its assets root; `sent()`
// takes the commands that reached the mixer's end of the channel.
class AudioCommands : public ::testing::Test {
protected:
    // a.wav is mono at 48000 Hz with three samples and b.wav is stereo at 44100 Hz. missing.wav is
    // never written, so any load of it fails.
    AudioCommands() {
        a = root.write("a.wav", wav_bytes::pcm16(1, 48000, {100, 200, 300}));
        b = root.write("b.wav", wav_bytes::pcm16(2, 44100, {1, 2}));
        missing = "missing.wav";
        audio.emplace(Audio::create(out));
    }

    // Drains every command queued so far, so each call returns only those sent since the previous
    // call.
    std::vector<Cmd> sent() {
        std::vector<Cmd> cmds;
        Cmd c;
        while (out.callback->mixer.rx.try_recv(c)) cmds.push_back(std::move(c));
        return cmds;
    }

    AssetsRoot root;
    std::string a, b, missing;
    FakeOutput out;
    std::optional<Audio> audio;
};

}  // namespace

TEST_F(AudioCommands, PlayAndPlayAtSendTheirVoices) {
    ASSERT_NE(out.callback, nullptr);
    // The first voice of a fresh engine gets id 2.
    EXPECT_EQ(audio->play(a), VoiceId{2});
    EXPECT_EQ(audio->play_at(b, {1, 2, 3}, true), VoiceId{3});
    EXPECT_EQ(audio->play(missing), std::nullopt);  // consumes no id
    EXPECT_EQ(audio->play_at(missing, {0, 0, 0}, false), std::nullopt);
    // The two failed plays took no id, so this success gets 4, right after 3.
    EXPECT_EQ(audio->play_at(a, {4, 5, 6}, false), VoiceId{4});

    auto cmds = sent();
    // Failed plays send nothing, which leaves three commands for five calls.
    ASSERT_EQ(cmds.size(), 3u);
    const auto& p2 = std::get<Cmd::Play>(cmds[0].value);
    // play sends no position, full volume, a centred pan of 0.5 and no looping.
    EXPECT_FALSE(p2.position);
    EXPECT_EQ(p2.sample, audio->samples.at(a));
    EXPECT_EQ(p2.id, 2u);
    EXPECT_EQ(p2.volume, 1.0f);
    EXPECT_EQ(p2.pan, 0.5f);
    EXPECT_FALSE(p2.looped);
    EXPECT_FALSE(p2.music);

    const auto& p3 = std::get<Cmd::Play>(cmds[1].value);
    // play_at carries the position, no occlusion and a reference distance of 6, along with the
    // looping flag it was given.
    EXPECT_EQ(p3.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(p3.occlusion, 0.0f);
    EXPECT_EQ(p3.ref_distance, 6.0f);
    EXPECT_EQ(p3.sample, audio->samples.at(b));
    EXPECT_EQ(p3.id, 3u);
    EXPECT_EQ(p3.volume, 1.0f);
    EXPECT_EQ(p3.pan, 0.5f);
    EXPECT_TRUE(p3.looped);
    EXPECT_FALSE(p3.music);

    const auto& p4 = std::get<Cmd::Play>(cmds[2].value);
    EXPECT_EQ(p4.id, 4u);
    EXPECT_FALSE(p4.looped);
    EXPECT_EQ(p4.sample, p2.sample);  // one decoded copy shared by both voices
}

TEST_F(AudioCommands, PlayMusicSwitchesTracks) {
    audio->play_music(a);
    audio->play_music(a);  // same name: nothing
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    const auto& first = std::get<Cmd::Play>(cmds[0].value);
    // Music is a looped, unpositioned voice marked as music, and audio->music pairs its name with
    // its id.
    EXPECT_EQ(first.id, 2u);
    EXPECT_FALSE(first.position);
    EXPECT_TRUE(first.looped);
    EXPECT_TRUE(first.music);
    EXPECT_EQ(first.volume, 1.0f);
    EXPECT_EQ(first.pan, 0.5f);
    EXPECT_EQ(audio->music, std::make_pair(a, VoiceId{2}));

    audio->play_music(b);
    cmds = sent();
    ASSERT_EQ(cmds.size(), 2u);
    // Switching tracks sends the old track's Stop before the new track's Play, so in command order
    // the old voice ends first.
    EXPECT_EQ(std::get<Cmd::Stop>(cmds[0].value).id, 2u);
    EXPECT_EQ(std::get<Cmd::Play>(cmds[1].value).id, 3u);
    EXPECT_EQ(audio->music, std::make_pair(b, VoiceId{3}));

    audio->play_music(missing);  // the old track stops, no new one
    cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<Cmd::Stop>(cmds[0].value).id, 3u);
    EXPECT_FALSE(audio->music);

    audio->play_music(missing);
    // With no current track and a name that still fails to load, nothing is sent at all.
    EXPECT_TRUE(sent().empty());
    audio->play_music(a);
    cmds = sent();
    ASSERT_EQ(cmds.size(), 1u);
    // The failed attempts took no id, so a gets 4, following 3.
    EXPECT_EQ(std::get<Cmd::Play>(cmds[0].value).id, 4u);
}

TEST_F(AudioCommands, SetVolumesClampsStoresAndSends) {
    struct Case {
        float sfx, music, want_sfx, want_music;
    };
    // Out-of-range values are clamped to [0, 1] and a NaN becomes 0. The stored values and the
    // sent ones must match.
    const Case cases[] = {{1.5f, -2.0f, 1.0f, 0.0f}, {0.3f, 0.7f, 0.3f, 0.7f}, {kNaN, 0.0f, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        audio->set_volumes(c.sfx, c.music);
        EXPECT_EQ(audio->volumes.sfx, c.want_sfx);
        EXPECT_EQ(audio->volumes.music, c.want_music);
        auto cmds = sent();
        ASSERT_EQ(cmds.size(), 1u);
        const auto& v = std::get<Cmd::Volumes>(cmds[0].value);
        EXPECT_EQ(v.sfx, c.want_sfx);
        EXPECT_EQ(v.music, c.want_music);
    }
}

TEST_F(AudioCommands, SetListenerSendsAnOrthonormalBasis) {
    const float h = std::sqrt(0.5f);
    struct Case {
        const char* what;
        glm::vec3 forward, up, want_forward, want_up, want_right;
    };
    // Each case expects forward to be normalized, up to be made perpendicular to it and
    // normalized, and right to equal forward × up. For the tilted case, up (0,1,1) loses its
    // component of -1 along forward (0,0,-1), which leaves (0,1,0). When forward is parallel to
    // up, up becomes (0,0,1) instead.
    const Case cases[] = {
        {"scaled axes", {0, 0, -2}, {0, 5, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
        {"forward parallel to up", {0, 3, 0}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {"facing +x", {2, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"tilted up is made perpendicular", {0, 0, -1}, {0, 1, 1}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
        {"looking down at 45 degrees", {0, -1, -1}, {0, 1, 0}, {0, -h, -h}, {0, h, -h}, {1, 0, 0}},
        {"zero forward stays zero", {0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        audio->set_listener({7, 8, 9}, c.forward, c.up);
        auto cmds = sent();
        ASSERT_EQ(cmds.size(), 1u);
        const auto& l = std::get<Cmd::Listener>(cmds[0].value);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(l.forward[i], c.want_forward[i], 1e-6f);
            EXPECT_NEAR(l.up[i], c.want_up[i], 1e-6f);
            EXPECT_NEAR(l.right[i], c.want_right[i], 1e-6f);
        }
        EXPECT_EQ(l.position, glm::vec3(7, 8, 9));
        // The basis stored on the engine must be bit for bit the one that was sent.
        EXPECT_EQ(audio->listener.forward, l.forward);
        EXPECT_EQ(audio->listener.up, l.up);
        EXPECT_EQ(audio->listener.right, l.right);
        EXPECT_EQ(audio->listener.position, l.position);
    }
}

TEST_F(AudioCommands, SetVoiceClampsOcclusionAndSendStopPassesThrough) {
    // Occlusion is clamped to [0, 1]: 3 becomes 1, -1 becomes 0 and 0.25 is kept.
    audio->set_voice(42, {1, 2, 3}, 3.0f);
    audio->set_voice(43, {0, 0, 0}, -1.0f);
    audio->set_voice(44, {0, 0, 0}, 0.25f);
    audio->send(Cmd::Stop{42});
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 4u);
    const auto& s = std::get<Cmd::SetVoice>(cmds[0].value);
    EXPECT_EQ(s.id, 42u);  // no check that the voice exists
    EXPECT_EQ(s.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(s.occlusion, 1.0f);
    EXPECT_EQ(std::get<Cmd::SetVoice>(cmds[1].value).occlusion, 0.0f);
    EXPECT_EQ(std::get<Cmd::SetVoice>(cmds[2].value).occlusion, 0.25f);
    EXPECT_EQ(std::get<Cmd::Stop>(cmds[3].value).id, 42u);
}

TEST_F(AudioCommands, NonFiniteRequestsAreDropped) {
    const float inf = std::numeric_limits<float>::infinity();
    const Listener before = audio->listener;
    // A NaN or infinite position or direction drops the whole request: nothing is sent and the
    // stored listener stays as it was.
    audio->set_listener({kNaN, 0, 0}, {0, 0, -1}, {0, 1, 0});
    audio->set_listener({0, 0, 0}, {0, inf, -1}, {0, 1, 0});
    audio->set_voice(7, {0, kNaN, 0}, 0.5f);
    EXPECT_EQ(audio->play_at(a, {inf, 0, 0}, true), std::nullopt);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(audio->listener.position, before.position);
    EXPECT_EQ(audio->listener.forward, before.forward);

    audio->set_voice(7, {1, 2, 3}, kNaN);  // a NaN occlusion counts as none
    EXPECT_EQ(audio->play_at(a, {1, 0, 0}, false), VoiceId{2}) << "the dropped play took no id";
    auto cmds = sent();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(std::get<Cmd::SetVoice>(cmds[0].value).occlusion, 0.0f);
}

TEST_F(AudioCommands, SendingAfterTheMixerIsGoneIsIgnored) {
    audio->stream.reset();  // the mixer goes with the stream
    // Ids still advance, and each call returns without effect once no receiver is left.
    EXPECT_EQ(audio->play(a), VoiceId{2});
    audio->set_volumes(0.5f, 0.5f);
    audio->send(Cmd::Stop{2});
    EXPECT_EQ(audio->play(a), VoiceId{3});
}

TEST(CmdChannel, DeliversInOrderAndFailsWithoutReceiver) {
    auto [tx, rx] = make_channel();
    // A thousand commands go in and the same thousand come out in order, then the channel reads as
    // empty. After the receiver is destroyed, send reports failure.
    for (VoiceId id = 1; id <= 1000; ++id) EXPECT_TRUE(tx.send(Cmd::Stop{id}));
    Cmd c;
    for (VoiceId id = 1; id <= 1000; ++id) {
        ASSERT_TRUE(rx.try_recv(c));
        EXPECT_EQ(std::get<Cmd::Stop>(c.value).id, id);
    }
    EXPECT_FALSE(rx.try_recv(c));
    { CmdReceiver gone = std::move(rx); }
    EXPECT_FALSE(tx.send(Cmd::Stop{1}));
}

TEST(AudioCreate, UsableOutputStartsTheStream) {
    // The filter lets engine_audio's info line through so that the capture can find it.
    engine_core::log::configure(engine_core::log::Filter::parse("warn,engine_audio=info"),
                                engine_core::log::ColorStyle::Auto);
    // Both F32 and I16 are expected to work. The device's own channel count and rate must be
    // passed on to the built stream and to the mixer.
    for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
        SCOPED_TRACE(short_name(format));
        engine_core::log::Capture log;
        FakeOutput out;
        out.config = OutputConfig{6, 44100, format};
        Audio audio = Audio::create(out);
        EXPECT_TRUE(audio.tx);
        EXPECT_TRUE(audio.stream);
        EXPECT_TRUE(out.playing);
        ASSERT_TRUE(out.built);
        EXPECT_EQ(out.built->channels, 6);
        EXPECT_EQ(out.built->sample_rate, 44100u);
        EXPECT_EQ(out.built->format, format);
        ASSERT_NE(out.callback, nullptr);
        EXPECT_EQ(out.callback->channels, 6);
        EXPECT_EQ(out.callback->mixer.rate, 44100.0f);
        EXPECT_TRUE(log.contains("INFO engine_audio: audio: 44100 Hz, 6 canales, mezclador binaural propio"));
        // A fresh engine starts with next_id 1, full volumes, and a listener facing -z with +x on
        // its right.
        EXPECT_EQ(audio.next_id, 1u);
        EXPECT_EQ(audio.volumes.sfx, 1.0f);
        EXPECT_EQ(audio.volumes.music, 1.0f);
        EXPECT_EQ(audio.listener.forward, glm::vec3(0, 0, -1));
        EXPECT_EQ(audio.listener.right, glm::vec3(1, 0, 0));
    }
}

TEST(AudioCreate, UnusableOutputDisablesTheEngine) {
    struct Case {
        const char* what;
        bool has_device;
        Outcome<OutputConfig> config;
        std::optional<std::string> build_error;
        const char* line;
    };
    const OutputConfig ok{2, 48000, SampleFormat::F32};
    // Each case fails at a different step of creation: no device, no configuration, zero channels,
    // a sample format other than F32 and I16, or a refused stream. Each must log exactly one WARN
    // line.
    const Case cases[] = {
        {"no device", false, ok, std::nullopt, "audio deshabilitado: no hay dispositivo de salida"},
        {"no configuration", true, std::string("device busy"), std::nullopt, "audio deshabilitado: device busy"},
        {"no channels", true, OutputConfig{0, 48000, SampleFormat::F32}, std::nullopt,
         "audio deshabilitado: dispositivo sin canales"},
        {"unsigned 8-bit", true, OutputConfig{2, 48000, SampleFormat::U8}, std::nullopt,
         "audio deshabilitado: formato de muestra no soportado: U8"},
        {"signed 32-bit", true, OutputConfig{2, 48000, SampleFormat::I32}, std::nullopt,
         "audio deshabilitado: formato de muestra no soportado: I32"},
        {"64-bit float", true, OutputConfig{2, 48000, SampleFormat::F64}, std::nullopt,
         "audio deshabilitado: formato de muestra no soportado: F64"},
        {"stream not built", true, ok, std::string("stream refused"), "audio deshabilitado: stream refused"},
    };
    AssetsRoot root;
    const std::string a = root.write("a.wav", wav_bytes::pcm16(1, 48000, {1, 2}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine_core::log::Capture log;
        FakeOutput out;
        out.has_device = c.has_device;
        out.config = c.config;
        out.build_error = c.build_error;
        Audio audio = Audio::create(out);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("WARN engine_audio: ") + c.line});
        EXPECT_FALSE(audio.tx);
        EXPECT_FALSE(audio.stream);
        EXPECT_FALSE(out.playing);

        // Still loads, hands out ids and keeps its state; the commands go nowhere.
        EXPECT_EQ(audio.play(a), VoiceId{2});
        EXPECT_EQ(audio.play_at(a, {1, 0, 0}, true), VoiceId{3});
        audio.play_music(a);
        EXPECT_EQ(audio.music, std::make_pair(a, VoiceId{4}));
        audio.set_volumes(2.0f, 0.5f);
        // Volumes are clamped even with no mixer, so 2 becomes 1.
        EXPECT_EQ(audio.volumes.sfx, 1.0f);
        audio.set_listener({1, 2, 3}, {0, 0, -3}, {0, 1, 0});
        // The forward vector (0,0,-3) is stored normalized.
        EXPECT_EQ(audio.listener.forward, glm::vec3(0, 0, -1));
        audio.set_voice(3, {0, 0, 0}, 0.5f);
        audio.send(Cmd::Stop{3});
        // The music track took id 4, and this failing name takes none, so the next play of a gets
        // 5.
        EXPECT_EQ(audio.play("nope.wav"), std::nullopt);
        EXPECT_EQ(audio.play(a), VoiceId{5});
    }
}

TEST(AudioLoad, CachesDecodedSoundsAndRemembersFailures) {
    AssetsRoot root;
    const std::string a = root.write("a.wav", wav_bytes::pcm16(1, 22050, {16384}));
    FakeOutput out;
    out.has_device = false;
    engine_core::log::Capture log;
    Audio audio = Audio::create(out);
    // Drops the warning logged when an engine is created with no device, so that only load errors
    // remain.
    log.clear();

    auto first = audio.sample(a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rate, 22050u);
    // A single 16-bit sample of 16384 decodes to 16384 / 32768 = 0.5.
    EXPECT_EQ(first->data, std::vector<float>{0.5f});
    // With the file gone, the second request can only be served from the cache.
    std::filesystem::remove(a);
    EXPECT_EQ(audio.sample(a), first);  // decoded once, shared afterwards

    const std::string missing = "missing.wav";
    EXPECT_EQ(audio.sample(missing), nullptr);
    // The failure is remembered under the name exactly as given.
    EXPECT_TRUE(audio.failed.contains(missing));
    root.write("missing.wav", wav_bytes::pcm16(1, 22050, {1}));
    EXPECT_EQ(audio.sample(missing), nullptr);  // never retried
    audio.load(missing);
    EXPECT_EQ(audio.play(missing), std::nullopt);
    // Four attempts at the missing name log a single error, the one from the first attempt.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR engine_audio: no se pudo cargar sonido " + missing +
                                                    ": No such file or directory"});
}

TEST(AudioLoad, LogsWhyASoundFails) {
    AssetsRoot root;
    struct Case {
        std::string name;
        std::string reason;
        std::string shown;  // the name as the log line shows it, when it differs
    };
    // The text file is 12 bytes, long enough to pass the size check but failing on the RIFF id.
    // The float64 file has a valid layout but uses tag 3 with 64 bits. The name with a NUL is
    // refused before any open, and the empty name reaches open and fails there.
    const Case cases[] = {
        {root.write("text.wav", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}), "no es un WAV", ""},
        {root.write("float64.wav", wav_bytes::riff({wav_bytes::fmt(3, 1, 8000, 64), wav_bytes::data({})})),
         "WAV no soportado (formato 3, 64 bits)", ""},
        {root.write("a.wav", wav_bytes::pcm16(1, 8000, {1})) + std::string(1, '\0') + "x", "Invalid argument",
         "a.wav\\x00x"},
        {"", "No such file or directory", ""},
    };
    FakeOutput out;
    out.has_device = false;
    Audio audio = Audio::create(out);
    for (const Case& c : cases) {
        engine_core::log::Capture log;
        EXPECT_EQ(audio.sample(c.name), nullptr);
        // The log escapes the NUL, so the expected text is given separately for that case.
        const std::string& shown = c.shown.empty() ? c.name : c.shown;
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"ERROR engine_audio: no se pudo cargar sonido " + shown + ": " + c.reason});
    }
}
