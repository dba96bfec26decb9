/*
 * Checks Mixer::binaural, which turns a Voice's position, occlusion, reference distance and
 * volume, plus the mixer's listener, into per-ear gains, delays and low-pass coefficients. The
 * table test runs every case through one mixer, setting the listener each time, and compares
 * against numbers worked out by hand. The remaining tests cover the delay at an angle at 44.1 kHz,
 * a NaN occlusion, and a voice with no position, which keeps its current parameters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "engine_audio/mixer.hpp"

using namespace engine_audio;

namespace {

// Coefficient of a one-pole low-pass with cut-off `hz` at 48 kHz.
double coef(double hz) { return 1.0 - std::exp(-2.0 * std::numbers::pi * hz / 48000.0); }

// Only position, occlusion, reference distance and volume are set; every other Voice field keeps
// its default.
Voice voice_at(glm::vec3 pos, float occlusion = 0.0f, float ref = 6.0f, float volume = 1.0f) {
    Voice v;
    v.position = pos;
    v.occlusion = occlusion;
    v.ref_distance = ref;
    v.volume = volume;
    return v;
}

const double kItdRight = (std::numbers::pi / 2 + 1) * 0.00025510203 * 48000;  // ≈ 31.48 samples
const double kCentreHz = 20000 * (0.12 + 0.88 * std::pow(0.5, 1.5));          // ≈ 8622.5 Hz
// The expectations follow attenuation 1/(1 + (distance/ref)²), here 1/(1 + 0.5²) = 0.8.
const double kAtt3 = 1.0 / (1.0 + 0.25);                                       // distance 3, ref 6

}  // namespace

TEST(Binaural, EdgeCases) {
    struct Case {
        const char* what;
        Voice voice;
        Listener listener;
        double gain_l, gain_r, delay_l, delay_r, hz_l, hz_r;
    };
    // A default Listener behaves as one at the origin facing −z with +x on its right, as the ahead
    // and hard-right rows show.
    const Listener def;
    // This listener stands at x = 10 facing +x with right along +z, so the voice at (10, 0, 3) is
    // 3 units to its right and must match the default hard-right row.
    const Listener facing_x{{10, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // A centred source gets 0.775 in each ear before distance; at distance 1 with ref 6 that is
    // 0.775 / (1 + 1/36) ≈ 0.754.
    const double ahead = 0.775 / (1.0 + 1.0 / 36.0);
    // (65/6)² ≈ 117.4, so the attenuation is about 0.0085.
    const double far_att = 1.0 / (1.0 + (65.0 / 6.0) * (65.0 / 6.0));
    // The ref-0 row holds only if 0 is raised to 0.1: the voice sits 0.1 away, giving 1/(1 + 1²) =
    // 0.5.
    const Case cases[] = {
        {"1 unit ahead", voice_at({0, 0, -1}), def, ahead, ahead, 0, 0, kCentreHz, kCentreHz},
        {"hard right", voice_at({3, 0, 0}), def, 0.55 * kAtt3, kAtt3, kItdRight, 0, 2400, 20000 * (1 - 3.0 / 70)},
        {"hard left", voice_at({-3, 0, 0}), def, kAtt3, 0.55 * kAtt3, 0, kItdRight, 20000 * (1 - 3.0 / 70), 2400},
        {"behind", voice_at({0, 0, 3}), def, 0.775 * 0.75 * kAtt3, 0.775 * 0.75 * kAtt3, 0, 0, 4500, 4500},
        {"occluded", voice_at({0, 0, -3}, 1.0f), def, 0.775 * 0.4 * kAtt3, 0.775 * 0.4 * kAtt3, 0, 0, 900, 900},
        {"occlusion above 1 counts as 1", voice_at({0, 0, -3}, 2.5f), def, 0.775 * 0.4 * kAtt3,
         0.775 * 0.4 * kAtt3, 0, 0, 900, 900},
        {"negative occlusion counts as 0", voice_at({0, 0, -3}, -1.0f), def, 0.775 * kAtt3, 0.775 * kAtt3, 0, 0,
         kCentreHz, kCentreHz},
        {"far away: distance cut-off 2400 Hz", voice_at({0, 0, -65}), def, 0.775 * far_att, 0.775 * far_att, 0, 0,
         2400, 2400},
        {"ref distance 0 behaves as 0.1", voice_at({0, 0, -0.1f}, 0.0f, 0.0f), def, 0.775 * 0.5, 0.775 * 0.5, 0, 0,
         kCentreHz, kCentreHz},
        {"at the listener: straight ahead", voice_at({0, 0, 0}), def, 0.775, 0.775, 0, 0, kCentreHz, kCentreHz},
        {"volume scales the level", voice_at({0, 0, -1}, 0.0f, 6.0f, 0.5f), def, ahead / 2, ahead / 2, 0, 0,
         kCentreHz, kCentreHz},
        {"listener basis: right of a listener facing +x", voice_at({10, 0, 3}), facing_x, 0.55 * kAtt3, kAtt3,
         kItdRight, 0, 2400, 20000 * (1 - 3.0 / 70)},
        {"occluded and behind: the lower cut-off wins", voice_at({0, 0, 3}, 1.0f), def, 0.775 * 0.75 * 0.4 * kAtt3,
         0.775 * 0.75 * 0.4 * kAtt3, 0, 0, 900, 900},
    };
    // The sender half is dropped because binaural is called directly and no commands are sent.
    Mixer mixer(make_channel().second, 48000.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mixer is reused, so each case sets its own listener.
        mixer.listener = c.listener;
        const BinauralParams p = mixer.binaural(c.voice);
        EXPECT_NEAR(p.gain_left, c.gain_l, 1e-5);
        EXPECT_NEAR(p.gain_right, c.gain_r, 1e-5);
        EXPECT_NEAR(p.delay_left, c.delay_l, 1e-3);
        EXPECT_NEAR(p.delay_right, c.delay_r, 1e-3);
        EXPECT_NEAR(p.lp_left, coef(c.hz_l), 1e-5);
        EXPECT_NEAR(p.lp_right, coef(c.hz_r), 1e-5);
    }
}

TEST(Binaural, DelayFollowsTheAngle) {
    // 30 degrees to the right: theta = asin(0.5) = pi/6 on the left ear.
    Mixer mixer(make_channel().second, 44100.0f);
    // s = 0.5, so the voice is 2 units away and the distance factor is 1/(1 + 4/36).
    const float s = std::sin(std::numbers::pi_v<float> / 6), c = std::cos(std::numbers::pi_v<float> / 6);
    const BinauralParams p = mixer.binaural(voice_at({2 * s, 0, -2 * c}));
    EXPECT_NEAR(p.delay_left, (std::numbers::pi / 6 + 0.5) * 0.00025510203 * 44100, 1e-3);
    EXPECT_EQ(p.delay_right, 0.0f);
    // Ear gains follow 0.55 + 0.45·w, with w = 0.25 for the far left ear and 0.75 for the near
    // right one; hard right gives 0.55 and 1.
    EXPECT_NEAR(p.gain_left, (0.25 * 0.45 + 0.55) * (1.0 / (1.0 + 4.0 / 36.0)), 1e-5);
    EXPECT_NEAR(p.gain_right, (0.75 * 0.45 + 0.55) * (1.0 / (1.0 + 4.0 / 36.0)), 1e-5);
}

TEST(Binaural, NaNOcclusionIsSkippedInTheCutOff) {
    Mixer mixer(make_channel().second, 48000.0f);
    // A NaN occlusion must leave the cut-off at the unoccluded distance-3 value.
    const BinauralParams p = mixer.binaural(voice_at({0, 0, -3}, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_NEAR(p.lp_left, coef(kCentreHz), 1e-5);
    EXPECT_NEAR(p.lp_right, coef(kCentreHz), 1e-5);
}

TEST(Binaural, VoiceWithoutPositionKeepsItsParameters) {
    Mixer mixer(make_channel().second, 48000.0f);
    Voice v;
    // Fields in order gain_left, gain_right, delay_left, delay_right, lp_left, lp_right; v is
    // given no position.
    v.current = BinauralParams{0.1f, 0.2f, 3.0f, 4.0f, 0.5f, 0.6f};
    const BinauralParams p = mixer.binaural(v);
    EXPECT_EQ(p.gain_left, 0.1f);
    EXPECT_EQ(p.gain_right, 0.2f);
    EXPECT_EQ(p.delay_left, 3.0f);
    EXPECT_EQ(p.delay_right, 4.0f);
    EXPECT_EQ(p.lp_left, 0.5f);
    EXPECT_EQ(p.lp_right, 0.6f);
}
