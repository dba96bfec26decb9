#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "engine_audio/mixer.hpp"

namespace engine_audio {

// std::fmin/std::fmax skip a NaN operand, which the cut-off and distance
// terms rely on; std::clamp keeps a NaN as it is.
BinauralParams Mixer::binaural(const Voice& voice) const {
    if (!voice.position) return voice.current;

    const glm::vec3 r = *voice.position - listener.position;
    const float d = std::sqrt(glm::dot(r, r));
    // A source at the listener counts as straight ahead.
    const glm::vec3 u = d > 0.001f ? r / d : listener.forward;
    const float x = glm::dot(u, listener.right);
    const float front = glm::dot(u, listener.forward);

    const float q = d / std::fmax(voice.ref_distance, 0.1f);
    const float att = 1.0f / (1.0f + q * q);
    const float occ = std::clamp(voice.occlusion, 0.0f, 1.0f);
    const float behind = std::clamp(-front, 0.0f, 1.0f);
    const float level = (1.0f - 0.25f * behind) * (att * voice.volume) * (1.0f - 0.6f * occ);

    const float side_l = (1.0f - x) * 0.5f;
    const float side_r = (1.0f + x) * 0.5f;

    BinauralParams p;
    p.gain_left = (side_l * 0.45f + 0.55f) * level;
    p.gain_right = (side_r * 0.45f + 0.55f) * level;

    // Interaural time difference (spherical head), on the far ear only.
    const float theta = std::fabs(std::asin(std::clamp(x, -1.0f, 1.0f)));
    const float itd = (theta + std::sin(theta)) * 0.00025510203f * rate;
    if (x >= 0.0f) {
        p.delay_left = itd;
        p.delay_right = 0.0f;
    } else {
        p.delay_left = 0.0f;
        p.delay_right = itd;
    }

    // Air absorption, behind-the-head and occlusion muffling, shared by both ears.
    const float fc = std::fmin(std::fmin(20000.0f * std::clamp(1.0f - d / 70.0f, 0.12f, 1.0f),
                                         20000.0f - 15500.0f * behind),
                               20000.0f - 19100.0f * occ);
    auto coefficient = [&](float side) {
        const float f_ear = (0.12f + 0.88f * std::pow(side, 1.5f)) * 20000.0f;  // head shadow
        float f = std::fmin(f_ear, fc);
        if (f < 200.0f) f = 200.0f;
        f = std::fmin(f, 20000.0f);
        return 1.0f - std::exp(-6.2831855f * f / rate);
    };
    p.lp_left = coefficient(side_l);
    p.lp_right = coefficient(side_r);
    return p;
}

}  // namespace engine_audio
