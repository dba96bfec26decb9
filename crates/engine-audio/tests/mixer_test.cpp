/*
 * Drives the Mixer through its command channel and output callbacks and checks the samples it
 * writes. Each Rig pairs a CmdSender with a Mixer; sent commands take effect on the next
 * handle_cmds or callback. render runs data_callback_f32 on a stereo buffer and splits it into
 * left and right. The tests cover resampling, loop and one-shot ends, panning and bus volumes,
 * soft clipping and i16 conversion, device channel mapping, eviction at 64 voices, binaural ramps,
 * interaural delay, the peaking filter and allocation-free callbacks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "engine_audio/mixer.hpp"
#include "engine_core/log.hpp"
#include "engine_core/testing/alloc_counter.hpp"

using namespace engine_audio;

namespace {

// Data is interleaved by channel, so a stereo vector {l, r, l, r} holds two frames.
std::shared_ptr<const Sample> make_sample(std::uint16_t channels, std::uint32_t rate, std::vector<float> data) {
    return std::make_shared<const Sample>(Sample{std::move(data), rate, channels});
}

// No position, so the voice is panned: pan 0 is hard left and 1 hard right in the tests below.
Cmd::Play play_2d(VoiceId id, std::shared_ptr<const Sample> s, float pan = 0.5f, bool looped = false,
                  bool music = false) {
    return Cmd::Play{.position = std::nullopt,
                     .occlusion = 0.0f,
                     .ref_distance = 0.0f,
                     .sample = std::move(s),
                     .id = id,
                     .volume = 1.0f,
                     .pan = pan,
                     .looped = looped,
                     .music = music};
}

// Reference distance 6, so a voice 1 unit away is attenuated by 1/(1 + 1/36).
Cmd::Play play_3d(VoiceId id, std::shared_ptr<const Sample> s, glm::vec3 pos, bool looped = false) {
    return Cmd::Play{.position = pos,
                     .occlusion = 0.0f,
                     .ref_distance = 6.0f,
                     .sample = std::move(s),
                     .id = id,
                     .volume = 1.0f,
                     .pan = 0.5f,
                     .looped = looped,
                     .music = false};
}

// A 48 kHz mixer with its sending end.
struct Rig {
    // Delegates so the pair from make_channel can be split across both members.
    Rig(float rate = 48000.0f) : Rig(make_channel(), rate) {}
    // Records a fatal failure if the channel refuses the command; only send returns, and the
    // caller keeps running.
    void send(Cmd c) { ASSERT_TRUE(tx.send(std::move(c))); }
    std::vector<VoiceId> ids() const {
        std::vector<VoiceId> out;
        // Ids come back in the mixer's voice order, which the eviction tests rely on.
        for (const Voice& v : mixer.voices) out.push_back(v.id);
        return out;
    }
    // Runs the f32 callback over `frames` stereo frames and returns (left, right).
    std::vector<std::array<float, 2>> render(std::size_t frames) {
        // Filled with 9 so any sample the callback leaves unwritten fails the comparisons.
        std::vector<float> buf(frames * 2, 9.0f);
        data_callback_f32(mixer, 2, buf);
        std::vector<std::array<float, 2>> out(frames);
        for (std::size_t i = 0; i < frames; ++i) out[i] = {buf[2 * i], buf[2 * i + 1]};
        return out;
    }

    CmdSender tx;
    Mixer mixer;

private:
    Rig(std::pair<CmdSender, CmdReceiver> ch, float rate)
        : tx(std::move(ch.first)), mixer(std::move(ch.second), rate) {}
};

const float kCos45 = std::cos(std::numbers::pi_v<float> / 4);

}  // namespace

// 44100 / 48000 = 0.91875 source frames per output frame; one 128-frame block moves the cursor to
// 117.6.
TEST(Mixer, StepIsTheRateRatio) {
    Rig rig;
    rig.send(play_2d(1, make_sample(1, 44100, std::vector<float>(1000, 0.1f))));
    rig.mixer.handle_cmds();
    ASSERT_EQ(rig.mixer.voices.size(), 1u);
    EXPECT_DOUBLE_EQ(rig.mixer.voices[0].step, 0.91875);
    rig.mixer.process_block(128);
    EXPECT_NEAR(rig.mixer.voices[0].cursor, 128 * 0.91875, 1e-9);
}

TEST(Mixer, ResamplesByLinearInterpolation) {
    Rig rig;
    // Half rate: every other output frame lies halfway between two sample frames.
    rig.send(play_2d(1, make_sample(1, 24000, {0.0f, 0.5f, 0.0f, -0.5f}), 0.0f, true));
    auto out = rig.render(12);
    // After the four source frames, the loop's restart shows as two zeros at frames 8 and 9, then
    // 0.25 and 0.5 again.
    const float want[] = {0.0f, 0.25f, 0.5f, 0.25f, 0.0f, -0.25f, -0.5f, -0.25f, 0.0f, 0.0f, 0.25f, 0.5f};
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(out[i][0], want[i]) << "frame " << i;  // pan 0: all on the left
        EXPECT_NEAR(out[i][1], 0.0f, 1e-7f);
    }
}

TEST(Mixer, ResampledOneShotPlaysToItsLastFrame) {
    // 1000 frames at 44.1 kHz on 48 kHz: output frame i reads at i × 0.91875,
    // so frames 0..1088 sound (the last reads frame 999) and 1089 ends it.
    std::vector<float> ramp(1000);
    // Values k + 1 keep every ramp frame non-zero, so the silence after the end cannot be mistaken
    // for sample data.
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = 0.5f * static_cast<float>(k + 1) / 1000.0f;
    Rig rig;
    rig.send(play_2d(1, make_sample(1, 44100, ramp), 0.0f));
    auto out = rig.render(1200);
    // Frame 500 reads cursor 459.375, three eighths of the way from ramp[459] = 0.23 to ramp[460]
    // = 0.2305.
    EXPECT_NEAR(out[500][0], 0.5f * (459.375f + 1.0f) / 1000.0f, 1e-6f);
    EXPECT_EQ(out[1088][0], ramp[999]);  // past the last frame the end value is held
    for (std::size_t i = 1089; i < out.size(); ++i) ASSERT_EQ(out[i][0], 0.0f) << i;
    // The voice is removed once it has played out.
    EXPECT_TRUE(rig.mixer.voices.empty());
}

TEST(Mixer, OneShotEndsAndLoopWrapsWithOneSilentFrame) {
    std::vector<float> ramp;
    // Ten frames at the mixer's own rate, so the step is 1: the one-shot sounds for frames 0..9,
    // and the loop repeats every 11 frames.
    for (int i = 0; i < 10; ++i) ramp.push_back(0.05f * static_cast<float>(i + 1));
    Rig rig;
    rig.send(play_2d(1, make_sample(1, 48000, ramp), 0.0f, false));
    rig.send(play_2d(2, make_sample(1, 48000, ramp), 1.0f, true));
    auto out = rig.render(128);
    for (std::size_t i = 0; i < 128; ++i) {
        const float one_shot = i < 10 ? ramp[i] : 0.0f;
        const std::size_t p = i % 11;
        const float loop = p == 10 ? 0.0f : ramp[p];
        EXPECT_NEAR(out[i][0], one_shot, 1e-6f) << "frame " << i;
        EXPECT_NEAR(out[i][1], loop, 1e-6f) << "frame " << i;
    }
    EXPECT_EQ(rig.ids(), std::vector<VoiceId>{2});  // the one-shot is gone after its block
}

TEST(Mixer, PanningGainsAndBuses) {
    struct Case {
        const char* what;
        std::uint16_t channels;
        float pan;
        bool music;
        float want_l, want_r;
    };
    // Effects bus 0.8, music bus 0.5; source value 0.5 on every channel.
    const float pi = std::numbers::pi_v<float>;
    // Gains are cos and sin of pan·π/2 times the bus volume: pan 7 clamps to 1, giving cos(π/2) ≈
    // 0 on the left and 0.5 × 1 × 0.8 = 0.4 on the right.
    const Case cases[] = {
        {"stereo at centre", 2, 0.5f, false, 0.5f * 0.70710677f * 0.8f, 0.5f * 0.70710677f * 0.8f},
        {"mono at centre", 1, 0.5f, false, 0.5f * kCos45 * 0.8f, 0.5f * kCos45 * 0.8f},
        {"mono on the music bus", 1, 0.5f, true, 0.5f * kCos45 * 0.5f, 0.5f * kCos45 * 0.5f},
        {"mono hard left", 1, 0.0f, false, 0.4f, 0.0f},
        {"mono pan beyond right is clamped", 1, 7.0f, false, 0.5f * std::cos(pi / 2) * 0.8f, 0.4f},
        {"mono quarter pan", 1, 0.25f, false, 0.5f * std::cos(pi / 8) * 0.8f, 0.5f * std::sin(pi / 8) * 0.8f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // Volumes takes the effects level first, then the music level.
        rig.send(Cmd::Volumes{0.8f, 0.5f});
        rig.send(play_2d(1, make_sample(c.channels, 48000, std::vector<float>(c.channels * 64u, 0.5f)), c.pan,
                         false, c.music));
        auto out = rig.render(32);
        EXPECT_NEAR(out[31][0], c.want_l, 1e-5f);
        EXPECT_NEAR(out[31][1], c.want_r, 1e-5f);
    }
}

TEST(Mixer, StereoSampleKeepsItsChannels) {
    Rig rig;
    rig.send(play_2d(1, make_sample(2, 48000, {0.4f, -0.2f, 0.4f, -0.2f})));
    auto out = rig.render(1);
    EXPECT_NEAR(out[0][0], 0.4f * 0.70710677f, 1e-5f);
    EXPECT_NEAR(out[0][1], -0.2f * 0.70710677f, 1e-5f);
}

TEST(Mixer, SoftClipAndI16Conversion) {
    struct Case {
        float mixed;
        float want;
        std::int16_t want_i16;
    };
    // Up to 0.8 passes unchanged; beyond it the excess becomes 0.8 + 0.2·tanh(|x| − 0.8), so 1.5
    // gives ≈ 0.921, which truncates to 30174 in i16.
    const Case cases[] = {
        {1.5f, 0.8f + 0.2f * std::tanh(0.7f), 30174},
        {-1.5f, -(0.8f + 0.2f * std::tanh(0.7f)), -30174},
        {0.75f, 0.75f, 24575},
        {0.8f, 0.8f, 26213},
        {6.0f, 0.8f + 0.2f * std::tanh(5.2f), 32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mixed);
        // Voices of value 0.75 panned hard left sum to the mixed value.
        std::vector<float> values;
        // Splits the target into voices of at most 0.75 each and keeps the sign: 1.5 becomes two
        // voices, 6.0 becomes eight.
        for (float left = c.mixed; std::fabs(left) > 1e-6f;) {
            const float part = std::fabs(left) > 0.75f ? std::copysign(0.75f, left) : left;
            values.push_back(part);
            left -= part;
        }
        for (bool as_i16 : {false, true}) {
            Rig rig;
            VoiceId id = 1;
            // Each voice is a two-frame sample at pan 0, so its whole value lands on the left
            // channel.
            for (float v : values) rig.send(play_2d(id++, make_sample(1, 48000, {v, v}), 0.0f));
            if (as_i16) {
                std::vector<std::int16_t> buf(2);
                data_callback_i16(rig.mixer, 2, buf);
                EXPECT_EQ(buf[0], c.want_i16);
                // The two-sample buffer holds one stereo frame, and nothing is panned right.
                EXPECT_EQ(buf[1], 0);
            } else {
                EXPECT_NEAR(rig.render(1)[0][0], c.want, 1e-6f);
            }
        }
    }
}

TEST(Mixer, I16ConversionSaturatesAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values scale by 32767 and truncate toward zero, so ±0.5 gives ±16383; results saturate at
    // ±32767, never −32768, and NaN gives 0.
    const std::pair<float, std::int16_t> cases[] = {
        {0.0f, 0},      {1.0f, 32767},  {-1.0f, -32767}, {2.0f, 32767}, {-2.0f, -32767},  {0.5f, 16383},
        {-0.5f, -16383}, {nan, 0},      {inf, 32767},    {-inf, -32767}, {1e-6f, 0},      {0.92089f, 30174},
    };
    for (auto [v, want] : cases) EXPECT_EQ(to_i16(v), want) << v;
}

TEST(Mixer, MapsStereoOntoTheDeviceChannels) {
    struct Case {
        std::uint16_t channels;
        std::size_t len;
    };
    // Left 0.4 × 0.7071, right -0.2 × 0.7071 from a centred stereo sample.
    const float l = 0.4f * 0.70710677f, r = -0.2f * 0.70710677f;
    // Mono devices get the average of left and right; wider ones get left and right in their first
    // two channels and zeros in the rest. For 2 and 6 channels, len leaves a trailing partial
    // frame.
    for (Case c : {Case{1, 301}, Case{2, 601}, Case{6, 1803}}) {
        SCOPED_TRACE(c.channels);
        Rig rig;
        rig.send(play_2d(1, make_sample(2, 48000, [] {
                             std::vector<float> v;
                             for (int i = 0; i < 400; ++i) v.insert(v.end(), {0.4f, -0.2f});
                             return v;
                         }()),
                         0.5f, true));
        std::vector<float> buf(c.len, 9.0f);
        data_callback_f32(rig.mixer, c.channels, buf);
        const std::size_t frames = c.len / c.channels;  // 300, across three blocks
        for (std::size_t f = 0; f < frames; ++f) {
            const float* fr = buf.data() + f * c.channels;
            if (c.channels == 1) {
                ASSERT_NEAR(fr[0], (l + r) * 0.5f, 1e-5f) << f;
            } else {
                ASSERT_NEAR(fr[0], l, 1e-5f) << f;
                ASSERT_NEAR(fr[1], r, 1e-5f) << f;
                for (std::size_t ch = 2; ch < c.channels; ++ch) ASSERT_EQ(fr[ch], 0.0f) << f;
            }
        }
        for (std::size_t i = frames * c.channels; i < c.len; ++i) EXPECT_EQ(buf[i], 9.0f);  // partial frame untouched
    }
}

// A Play arriving at 64 voices evicts the oldest voice that is neither looped nor music.
TEST(Mixer, EvictsTheOldestOneShotAtSixtyFourVoices) {
    auto s = make_sample(1, 48000, std::vector<float>(4800, 0.0f));
    {
        Rig rig;
        for (VoiceId id = 1; id <= 65; ++id) rig.send(play_2d(id, s));
        rig.mixer.handle_cmds();
        std::vector<VoiceId> want;
        for (VoiceId id = 2; id <= 65; ++id) want.push_back(id);
        EXPECT_EQ(rig.ids(), want);
    }
    {
        // Looped and music voices are kept; the first one-shot goes.
        Rig rig;
        rig.send(play_2d(1, s, 0.5f, true));
        rig.send(play_2d(2, s, 0.5f, true, true));
        // 3-D voices are evicted just like 2-D ones.
        for (VoiceId id = 3; id <= 64; ++id) rig.send(play_3d(id, s, {1, 0, 0}, id != 5));
        rig.send(play_2d(65, s));
        rig.mixer.handle_cmds();
        std::vector<VoiceId> want;
        for (VoiceId id = 1; id <= 65; ++id)
            if (id != 5) want.push_back(id);  // 5 was the only one-shot
        EXPECT_EQ(rig.ids(), want);
    }
    {
        Rig rig;
        // Even ids are looped and odd ids are music one-shots; music voices are kept even when not
        // looped, so nothing can be evicted.
        for (VoiceId id = 1; id <= 64; ++id) rig.send(play_2d(id, s, 0.5f, id % 2 == 0, id % 2 == 1));
        rig.send(play_2d(100, s));
        rig.send(play_2d(101, s, 0.5f, true));
        rig.mixer.handle_cmds();
        std::vector<VoiceId> want;
        for (VoiceId id = 1; id <= 64; ++id) want.push_back(id);
        EXPECT_EQ(rig.ids(), want);  // both new sounds dropped
    }
}

TEST(Mixer, EmptySamplesNeverSound) {
    Rig rig;
    // Voices without one whole frame are dropped rather than sounding, even when looped.
    rig.send(play_2d(1, make_sample(1, 48000, {}), 0.5f, true));
    rig.send(play_2d(2, make_sample(2, 48000, {0.9f}), 0.5f, true));  // less than one frame
    rig.send(play_3d(3, make_sample(1, 48000, {}), {1, 0, 0}, true));
    auto out = rig.render(64);
    EXPECT_TRUE(rig.mixer.voices.empty());
    for (const auto& f : out) {
        EXPECT_EQ(f[0], 0.0f);
        EXPECT_EQ(f[1], 0.0f);
    }
}

TEST(Mixer, SetVoiceStopListenerAndVolumes) {
    auto s = make_sample(1, 48000, std::vector<float>(4800, 0.0f));
    Rig rig;
    rig.send(play_2d(1, s));
    rig.send(play_3d(2, s, {1, 0, 0}));
    // A second voice with id 2 is allowed; SetVoice touches only the first, while Stop removes
    // both.
    rig.send(play_3d(2, s, {5, 0, 0}));
    rig.send(play_2d(3, s));
    rig.send(Cmd::SetVoice{1, {9, 9, 9}, 0.5f});  // 2-D: ignored
    rig.send(Cmd::SetVoice{2, {0, 0, -4}, 0.75f});  // the first voice with id 2 only
    rig.send(Cmd::SetVoice{77, {0, 0, 0}, 1.0f});  // no such voice
    // Listener fields are position, forward, then two basis vectors; the fourth is read back as
    // right.
    rig.send(Cmd::Listener{{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    rig.send(Cmd::Volumes{0.25f, 0.75f});
    rig.mixer.handle_cmds();

    const auto& v = rig.mixer.voices;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_FALSE(v[0].position);
    EXPECT_EQ(v[0].occlusion, 0.0f);
    EXPECT_EQ(v[1].position, glm::vec3(0, 0, -4));
    EXPECT_EQ(v[1].occlusion, 0.75f);
    EXPECT_EQ(v[2].position, glm::vec3(5, 0, 0));
    EXPECT_EQ(v[2].occlusion, 0.0f);
    EXPECT_EQ(rig.mixer.listener.position, glm::vec3(1, 2, 3));
    EXPECT_EQ(rig.mixer.listener.forward, glm::vec3(1, 0, 0));
    EXPECT_EQ(rig.mixer.listener.right, glm::vec3(0, 0, 1));
    EXPECT_EQ(rig.mixer.sfx, 0.25f);
    EXPECT_EQ(rig.mixer.music, 0.75f);

    rig.send(Cmd::Stop{2});
    rig.mixer.handle_cmds();
    EXPECT_EQ(rig.ids(), (std::vector<VoiceId>{1, 3}));
}

TEST(Mixer, CommandsBetweenCallbacksApplyTogetherInOrder) {
    Rig rig;
    rig.send(play_2d(5, make_sample(1, 48000, std::vector<float>(256, 0.5f)), 0.0f));
    // Play 5 and Stop 5 arrive in one batch, so voice 5 is gone before any frame is rendered and
    // only 6 sounds.
    rig.send(Cmd::Stop{5});
    rig.send(play_2d(6, make_sample(1, 48000, std::vector<float>(256, 0.25f)), 0.0f));
    auto out = rig.render(4);
    EXPECT_EQ(out[0][0], 0.25f);
    EXPECT_EQ(rig.ids(), std::vector<VoiceId>{6});
}

TEST(Mixer, PositionedVoiceSettlesAtItsBinauralGainAndRampsToNewOnes) {
    // A constant signal passes the peaking filter and the low-pass unchanged
    // once settled, so the output shows the ear gains themselves.
    Rig rig;
    rig.send(play_3d(1, make_sample(1, 48000, std::vector<float>(48000, 0.5f)), {0, 0, -1}, true));
    // Four blocks settle the gains and filters before measuring.
    rig.render(128 * 4);
    auto settled = rig.render(128);
    const float ahead = 0.775f / (1.0f + 1.0f / 36.0f);
    EXPECT_NEAR(settled[127][0], 0.5f * ahead, 1e-5f);
    EXPECT_NEAR(settled[127][1], 0.5f * ahead, 1e-5f);

    // Hard right at the same distance: left 0.55 of the level, right all of it.
    rig.send(Cmd::SetVoice{1, {1, 0, 0}, 0.0f});
    // Gains move linearly across the next 128-frame block, with frame i at t = (i + 1)/128, and
    // reach the new target on the block's last frame.
    auto ramp = rig.render(128);
    // 1/(1 + 1/36) ≈ 0.973 at distance 1; the hard-right left-ear target is 0.55 of that, ≈ 0.535.
    const float level = 1.0f / (1.0f + 1.0f / 36.0f);
    for (std::size_t i = 0; i < 128; ++i) {
        const float t = static_cast<float>(i + 1) / 128.0f;
        EXPECT_NEAR(ramp[i][0], 0.5f * (ahead + (0.55f * level - ahead) * t), 1e-5f) << i;
        EXPECT_NEAR(ramp[i][1], 0.5f * (ahead + (level - ahead) * t), 1e-5f) << i;
    }
    auto after = rig.render(128);
    EXPECT_NEAR(after[0][0], 0.5f * 0.55f * level, 1e-5f);
    EXPECT_NEAR(after[0][1], 0.5f * level, 1e-5f);
}

TEST(Mixer, FarEarHearsTheInterauralDelay) {
    struct Case {
        float rate;
        std::size_t first_frame;  // of the far ear
    };
    // (pi/2 + 1) × 0.00025510203 × rate: 31.48 samples at 48 kHz; at 500 kHz
    // it would be 328, beyond the 254 the delay line allows.
    for (Case c : {Case{48000.0f, 31}, Case{500000.0f, 254}}) {
        for (float side : {1.0f, -1.0f}) {
            SCOPED_TRACE(::testing::Message() << c.rate << " Hz, side " << side);
            std::vector<float> impulse(1024, 0.0f);
            impulse[0] = 0.5f;
            Rig rig(c.rate);
            // The sample rate equals the mixer rate, so the step is 1 and the impulse spans one
            // frame.
            rig.send(play_3d(1, make_sample(1, static_cast<std::uint32_t>(c.rate), impulse), {side, 0, 0}));
            auto out = rig.render(384);
            const std::size_t near_ear = side > 0 ? 1 : 0, far_ear = 1 - near_ear;
            EXPECT_NE(out[0][near_ear], 0.0f);
            for (std::size_t i = 0; i < c.first_frame; ++i) ASSERT_EQ(out[i][far_ear], 0.0f) << i;
            EXPECT_NE(out[c.first_frame][far_ear], 0.0f);
        }
    }
}

TEST(Mixer, PeakingFilterFormulas) {
    auto response = [](const PeakingFilter& f, double hz, double rate) {
        // z is e^(−jω); the leading 1 in the denominator means the coefficients are normalised to
        // a0 = 1.
        const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
        const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
        return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
    };
    PeakingFilter flat;
    // With 0 dB gain the numerator must equal the denominator, giving a flat response.
    flat.set(7000.0f, 0.0f, 48000.0f);
    EXPECT_FLOAT_EQ(flat.b0, 1.0f);
    EXPECT_FLOAT_EQ(flat.b1, flat.a1);
    EXPECT_FLOAT_EQ(flat.b2, flat.a2);

    PeakingFilter cut;
    cut.set(9500.0f, -8.0f, 48000.0f);
    // At the centre the magnitude is 10^(−8/20) ≈ 0.398, while DC passes at 1 and 200 Hz nearly
    // so.
    EXPECT_NEAR(response(cut, 9500.0, 48000.0), std::pow(10.0, -8.0 / 20.0), 1e-4);
    EXPECT_NEAR(response(cut, 0.0, 48000.0), 1.0, 1e-5);
    EXPECT_NEAR(response(cut, 200.0, 48000.0), 1.0, 1e-2);

    // The centre frequency is clamped to 0.45 of the rate.
    PeakingFilter high, clamped;
    // 30000 Hz is clamped to 0.45 × 48000 = 21600 Hz.
    high.set(30000.0f, -8.0f, 48000.0f);
    clamped.set(0.45f * 48000.0f, -8.0f, 48000.0f);
    EXPECT_FLOAT_EQ(high.b1, clamped.b1);
}

TEST(Mixer, ElevationMovesThePeakingFilter) {
    struct Case {
        const char* what;
        glm::vec3 pos;
        float f0, gain_db;
    };
    // Above moves the dip to 9500 Hz, below to 4500 Hz, and level keeps 7000 Hz; a voice 0.0005
    // away gets 0 dB, a flat filter.
    const Case cases[] = {
        {"above", {0, 3, 0}, 9500.0f, -8.0f},
        {"below", {0, -3, 0}, 4500.0f, -8.0f},
        {"level", {2, 0, -2}, 7000.0f, -8.0f},
        {"at the listener", {0, 0, 0.0005f}, 7000.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.send(play_3d(1, make_sample(1, 48000, std::vector<float>(4800, 0.1f)), c.pos, true));
        // One rendered block is expected to leave the voice's filter set.
        rig.render(128);
        PeakingFilter want;
        want.set(c.f0, c.gain_db, 48000.0f);
        const PeakingFilter& got = rig.mixer.voices[0].eq;
        EXPECT_NEAR(got.b0, want.b0, 1e-6f);
        EXPECT_NEAR(got.b1, want.b1, 1e-6f);
        EXPECT_NEAR(got.b2, want.b2, 1e-6f);
        EXPECT_NEAR(got.a2, want.a2, 1e-6f);
    }
}

TEST(Mixer, CallbackAllocatesNothingInSteadyState) {
    auto loop = make_sample(1, 44100, std::vector<float>(44100, 0.1f));
    auto shot = make_sample(2, 48000, std::vector<float>(96000, 0.1f));  // outlives the test
    Rig rig;
    for (VoiceId id = 1; id <= 60; ++id) rig.send(play_3d(id, loop, {1, 0, -1}, true));
    std::vector<float> buf(1024 * 2);
    // A first callback takes in the 60 voices before counting starts.
    data_callback_f32(rig.mixer, 2, buf);

    VoiceId next = 1000;
    for (int round = 0; round < 20; ++round) {
        // Moves, new one-shots (evicting old ones at 64), stops, listener and volumes.
        for (VoiceId id = 1; id <= 60; ++id)
            rig.send(Cmd::SetVoice{id, {std::sin(round + id * 0.1f), 0, -1}, 0.1f * (round % 10)});
        // 20 rounds of 1024 frames make 20480 frames, fewer than the shot's 48000, so one-shots
        // leave only by eviction or Stop.
        for (int k = 0; k < 3; ++k) rig.send(play_2d(next++, shot));
        rig.send(Cmd::Stop{next - 7});
        rig.send(Cmd::Listener{{0, 0, static_cast<float>(round)}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}});
        rig.send(Cmd::Volumes{0.5f, 0.5f});
        // Counts allocations only while the scope lives, which covers just the callback.
        engine_core::testing::AllocationScope allocations;
        data_callback_f32(rig.mixer, 2, buf);
        ASSERT_EQ(allocations.count(), 0u) << "round " << round;
    }
    // 60 loops plus three new shots each round are held at 64 by eviction.
    EXPECT_EQ(rig.mixer.voices.size(), 64u);
}

TEST(Mixer, ErrorCallbackLogsAndGoesOn) {
    engine_core::log::Capture log;
    // The message must appear in a single WARN line under the engine_audio target.
    error_callback("device unplugged");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN engine_audio: stream de audio: device unplugged"});
}
