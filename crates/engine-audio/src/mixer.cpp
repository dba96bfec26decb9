#include "engine_audio/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <glm/geometric.hpp>

#include "engine_core/log.hpp"

namespace engine_audio {

namespace {

constexpr float kHalfPi = 1.5707964f;

}  // namespace

void PeakingFilter::set(float f0, float gain_db, float rate) {
    const float w0 = 6.2831855f * std::clamp(f0 / rate, 0.001f, 0.45f);
    const float a = std::pow(10.0f, gain_db / 40.0f);
    const float alpha = std::sin(w0) * 0.25f;
    const float a0 = 1.0f + alpha / a;
    const float c = -2.0f * std::cos(w0) / a0;
    b0 = (1.0f + alpha * a) / a0;
    b1 = c;
    b2 = (1.0f - alpha * a) / a0;
    a1 = c;
    a2 = (1.0f - alpha / a) / a0;
}

Mixer::Mixer(CmdReceiver rx, float rate) : rx(std::move(rx)), rate(rate) {
    // The list never grows past 64, so voice starts do not allocate.
    voices.reserve(kMaxVoices);
}

void Mixer::handle_cmds() {
    Cmd cmd;
    while (rx.try_recv(cmd)) apply(cmd);
}

void Mixer::apply(Cmd& cmd) {
    if (auto* play = std::get_if<Cmd::Play>(&cmd.value)) {
        start_voice(*play);
    } else if (auto* set = std::get_if<Cmd::SetVoice>(&cmd.value)) {
        auto it = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == set->id; });
        if (it != voices.end() && it->position) {
            it->position = set->position;
            it->occlusion = set->occlusion;
        }
    } else if (auto* stop = std::get_if<Cmd::Stop>(&cmd.value)) {
        std::erase_if(voices, [&](const Voice& v) { return v.id == stop->id; });
    } else if (auto* l = std::get_if<Cmd::Listener>(&cmd.value)) {
        listener = *l;
    } else if (auto* vol = std::get_if<Cmd::Volumes>(&cmd.value)) {
        sfx = vol->sfx;
        music = vol->music;
    }
}

void Mixer::start_voice(Cmd::Play& play) {
    if (voices.size() >= kMaxVoices) {
        auto it = std::find_if(voices.begin(), voices.end(), [](const Voice& v) { return !v.looped && !v.music; });
        if (it == voices.end()) return;  // all looped or music: the new sound is dropped
        voices.erase(it);
    }
    Voice& v = voices.emplace_back();
    v.position = play.position;
    v.occlusion = play.occlusion;
    v.ref_distance = play.ref_distance;
    v.sample = std::move(play.sample);
    v.id = play.id;
    v.step = v.sample ? static_cast<double>(v.sample->rate) / static_cast<double>(rate) : 0.0;
    v.volume = play.volume;
    v.pan = play.pan;
    v.looped = play.looped;
    v.music = play.music;
    v.eq.set(7000.0f, 0.0f, rate);
    if (v.position) {
        v.current = binaural(v);
    } else {
        const float p = std::clamp(v.pan, 0.0f, 1.0f);
        v.current = BinauralParams{std::cos(p * kHalfPi), std::sin(p * kHalfPi), 0.0f, 0.0f, 1.0f, 1.0f};
    }
    v.target = v.current;
}

namespace {

using Scratch = std::array<std::array<float, 2>, kBlockFrames>;
using F2 = float __attribute__((vector_size(8)));
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

// Whole frames of a read position: floor for the non-negative values a cursor
// takes, saturating, with NaN and negatives as 0.
std::int64_t frame_index(double v) {
    if (!(v >= 0.0)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

// One voice's rendering state for the length of a block, held in locals: the
// stores into the scratch buffer could otherwise alias the filter states and
// force every step of the recursions through memory. `Spatial` selects the
// 3-D path, `Mono` the single-channel read; the branches leave the loop.
template <bool Spatial, bool Mono>
class VoiceRender {
public:
    VoiceRender(Voice& v, float bus, const F4* ramp)
        : voice_(v),
          data_(v.sample->data.data()),
          c_(Mono ? 1 : static_cast<std::int64_t>(v.sample->channels)),
          frames_(static_cast<std::int64_t>(v.sample->data.size()) / c_),
          looped_(v.looped),
          bus_(bus),
          ramp_(ramp),
          step_(v.step),
          cursor_(v.cursor),
          eq_(v.eq),
          ring_(v.ring.data()),
          ring_pos_(v.ring_pos) {
        const BinauralParams& cur = v.current;
        const BinauralParams& tgt = v.target;
        // Lanes 0 and 1 are the left and right ear (2 and 3 idle); each lane
        // computes exactly what the scalar formula gives.
        cur_delay_ = F4{cur.delay_left, cur.delay_right, 0.0f, 0.0f};
        d_delay_ = F4{tgt.delay_left - cur.delay_left, tgt.delay_right - cur.delay_right, 0.0f, 0.0f};
        cur_lp_ = F4{cur.lp_left, cur.lp_right, 0.0f, 0.0f};
        d_lp_ = F4{tgt.lp_left - cur.lp_left, tgt.lp_right - cur.lp_right, 0.0f, 0.0f};
        cur_gain_ = F4{cur.gain_left, cur.gain_right, 0.0f, 0.0f};
        d_gain_ = F4{tgt.gain_left - cur.gain_left, tgt.gain_right - cur.gain_right, 0.0f, 0.0f};
        state_ = F4{v.lp_state[0], v.lp_state[1], 0.0f, 0.0f};
        // A ramp between two delays in [0, 253] stays inside [0, 254], so the
        // clamp can only matter outside that (very high rates, NaN).
        auto inside = [](float d) { return d >= 0.0f && d <= 253.0f; };
        clamp_ = !(inside(cur.delay_left) && inside(cur.delay_right) && inside(tgt.delay_left) &&
                   inside(tgt.delay_right));
    }

    // Adds output frame i to `acc`; false once the voice has finished.
    bool frame(std::size_t i, std::array<float, 2>& acc) {
        const std::int64_t k = frame_index(cursor_);
        if (k >= frames_) {
            if (!looped_) {
                voice_.finished = true;
                return false;
            }
            cursor_ -= static_cast<double>(frames_);  // the wrap costs one silent frame
            return true;
        }
        const std::int64_t k2 = k + 1 < frames_ ? k + 1 : (looped_ ? 0 : k);
        const float f = static_cast<float>(cursor_ - static_cast<double>(k));
        const float* a = data_ + k * c_;
        const float* b = data_ + k2 * c_;
        const float ch0 = a[0] + (b[0] - a[0]) * f;
        const float ch1 = Mono ? ch0 : a[1] + (b[1] - a[1]) * f;

        float out_l;
        float out_r;
        if constexpr (Spatial) {
            const float x = Mono ? ch0 : (ch0 + ch1) * 0.5f;
            const float y = eq_.process(x);
            ring_[ring_pos_] = y;
            ring_[ring_pos_ + kRingSize] = y;
            const F4 t = ramp_[i];
            F4 delay = cur_delay_ + d_delay_ * t;
            if (clamp_) delay = delay < 0.0f ? F4{} : (254.0f < delay ? F4{} + 254.0f : delay);  // NaN kept
            // floor of a value in [0, 254] is its truncation; a NaN reads at 0.
            const I4 j = delay >= 0.0f ? __builtin_convertvector(delay, I4) : I4{};
            // Samples j and j + 1 back, for both ears: {b_l, a_l, b_r, a_r}.
            const F4 pairs = __builtin_shufflevector(older_pair(j[0]), older_pair(j[1]), 0, 1, 2, 3);
            const F4 ra = __builtin_shufflevector(pairs, pairs, 1, 3, 1, 3);
            const F4 rb = __builtin_shufflevector(pairs, pairs, 0, 2, 0, 2);
            const F4 val = ra + (delay - __builtin_convertvector(j, F4)) * (rb - ra);
            state_ = state_ + (val - state_) * (cur_lp_ + d_lp_ * t);
            const F4 out = (cur_gain_ + d_gain_ * t) * state_;
            out_l = out[0];
            out_r = out[1];
            ring_pos_ = (ring_pos_ + 1) & (kRingSize - 1);
        } else if constexpr (Mono) {
            out_l = ch0 * voice_.current.gain_left;
            out_r = ch0 * voice_.current.gain_right;
        } else {
            // The factor is 1 up to rounding: each channel keeps its panning gain.
            out_l = ch0 * voice_.current.gain_left * 1.4142135f * 0.5f / 0.7071f;
            out_r = ch1 * voice_.current.gain_right * 1.4142135f * 0.5f / 0.7071f;
        }
        acc[0] += out_l * bus_;
        acc[1] += out_r * bus_;
        cursor_ += step_;
        return true;
    }

    // Writes the state back into the voice.
    void finish() {
        voice_.cursor = cursor_;
        voice_.eq.z1 = eq_.z1;
        voice_.eq.z2 = eq_.z2;
        voice_.lp_state = {state_[0], state_[1]};
        voice_.ring_pos = ring_pos_;
        voice_.current = voice_.target;
    }

private:
    // {sample j + 1 back, sample j back}, j in [0, 254]; the doubled ring makes
    // them neighbours in memory.
    F2 older_pair(std::int32_t j) const {
        F2 p;
        std::memcpy(&p, ring_ + ring_pos_ + kRingSize - 1 - static_cast<std::size_t>(j), sizeof p);
        return p;
    }

    Voice& voice_;
    const float* data_;
    std::int64_t c_;
    std::int64_t frames_;
    bool looped_;
    bool clamp_ = true;
    float bus_;
    const F4* ramp_;
    double step_;
    double cursor_;
    PeakingFilter eq_;
    float* ring_;
    std::size_t ring_pos_;
    F4 cur_delay_, d_delay_, cur_lp_, d_lp_, cur_gain_, d_gain_, state_;
};

template <bool Spatial, bool Mono>
void render(Voice& v, float bus, const F4* ramp, std::size_t n, Scratch& scratch) {
    VoiceRender<Spatial, Mono> r(v, bus, ramp);
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.frame(i, scratch[i])) break;
    }
    r.finish();
}

}  // namespace

void Mixer::process_block(std::size_t n) {
    n = std::min(n, kBlockFrames);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = {0.0f, 0.0f};

    for (Voice& v : voices) {
        if (!v.position) continue;
        v.target = binaural(v);
        // Elevation cue: a notch that rises with the source above the listener.
        const glm::vec3 r = *v.position - listener.position;
        const float d = std::sqrt(glm::dot(r, r));
        if (d >= 0.001f) {
            const float e = std::clamp(glm::dot(r / d, listener.up), -1.0f, 1.0f);
            const float f0 = std::clamp(std::asin(e) / 1.5707964f * 2500.0f + 7000.0f, 4000.0f, 9500.0f);
            v.eq.set(f0, -8.0f, rate);
        } else {
            v.eq.set(7000.0f, 0.0f, rate);
        }
    }

    // Ramp position t = (i + 1) / n of every frame, shared by all 3-D voices.
    std::array<F4, kBlockFrames> ramp;
    for (std::size_t i = 0; i < n; ++i) ramp[i] = F4{} + static_cast<float>(i + 1) / static_cast<float>(n);

    for (Voice& v : voices) {
        const std::size_t c = v.sample ? std::max<std::size_t>(v.sample->channels, 1) : 1;
        if (!v.sample || v.sample->data.size() / c == 0) {
            v.finished = true;  // an empty sample never sounds
            continue;
        }
        const float bus = v.music ? music : sfx;
        const bool mono = c == 1;
        if (v.position) {
            mono ? render<true, true>(v, bus, ramp.data(), n, scratch)
                 : render<true, false>(v, bus, ramp.data(), n, scratch);
        } else {
            mono ? render<false, true>(v, bus, ramp.data(), n, scratch)
                 : render<false, false>(v, bus, ramp.data(), n, scratch);
        }
    }

    std::erase_if(voices, [](const Voice& v) { return v.finished; });

    for (std::size_t i = 0; i < n; ++i) {
        for (float& x : scratch[i]) {
            if (!(std::fabs(x) < 0.8f)) x = std::copysign(0.8f + 0.2f * std::tanh(std::fabs(x) - 0.8f), x);
        }
    }
}

std::int16_t to_i16(float v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

namespace {

template <class T, class Convert>
void fill(Mixer& mixer, std::uint16_t channels, std::span<T> out, Convert convert) {
    mixer.handle_cmds();
    if (channels == 0) return;
    const std::size_t c = channels;
    const std::size_t frames = out.size() / c;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(kBlockFrames, frames - done);
        mixer.process_block(n);
        for (std::size_t i = 0; i < n; ++i) {
            T* frame = out.data() + (done + i) * c;
            const float l = mixer.scratch[i][0];
            const float r = mixer.scratch[i][1];
            if (c == 1) {
                frame[0] = convert((l + r) * 0.5f);
            } else {
                frame[0] = convert(l);
                frame[1] = convert(r);
                for (std::size_t ch = 2; ch < c; ++ch) frame[ch] = convert(0.0f);
            }
        }
        done += n;
    }
}

}  // namespace

void data_callback_f32(Mixer& mixer, std::uint16_t channels, std::span<float> out) {
    fill(mixer, channels, out, [](float v) { return v; });
}

void data_callback_i16(Mixer& mixer, std::uint16_t channels, std::span<std::int16_t> out) {
    fill(mixer, channels, out, to_i16);
}

void error_callback(std::string_view text) {
    engine_core::log::get("engine_audio")->warn("stream de audio: {}", text);
}

}  // namespace engine_audio
