#include "render.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace engine_audio::render {

namespace {

// Whole frames of a read position: floor for the non-negative values a cursor
// takes, saturating, with NaN and negatives as 0.
std::int64_t frame_index(double v) {
    if (!(v >= 0.0)) return 0;
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

enum class Read { Sound, Silent, End };

// A voice's read position over its sample, with linear interpolation.
class Reader {
public:
    explicit Reader(const Voice& v)
        : data_(v.sample->data.data()),
          c_(std::max<std::int64_t>(v.sample->channels, 1)),
          frames_(static_cast<std::int64_t>(v.sample->data.size()) / c_),
          looped_(v.looped),
          step_(v.step),
          cursor_(v.cursor) {}

    // Channels 0 and 1 at the cursor (channel 1 repeats 0 when `Mono`), then
    // one step on. A looped voice past its end wraps and is silent for this
    // frame; any other is at its end.
    template <bool Mono>
    Read next(float& ch0, float& ch1) {
        const std::int64_t k = frame_index(cursor_);
        if (k >= frames_) {
            if (!looped_) return Read::End;
            cursor_ -= static_cast<double>(frames_);
            return Read::Silent;
        }
        const std::int64_t k2 = k + 1 < frames_ ? k + 1 : (looped_ ? 0 : k);
        const float f = static_cast<float>(cursor_ - static_cast<double>(k));
        const float* a = data_ + (Mono ? k : k * c_);
        const float* b = data_ + (Mono ? k2 : k2 * c_);
        ch0 = a[0] + (b[0] - a[0]) * f;
        ch1 = Mono ? ch0 : a[1] + (b[1] - a[1]) * f;
        cursor_ += step_;
        return Read::Sound;
    }

    // How many of the next `limit` frames certainly read frames k and k + 1
    // inside the sample, so that `next_inside` may skip the end checks. The
    // bound keeps one frame of margin, far more than the cursor's rounding.
    std::size_t frames_inside(std::size_t limit) const {
        if (!(cursor_ >= 0.0) || frames_ > (std::int64_t{1} << 40) || !(step_ >= 0.0 && step_ < 1e6)) return 0;
        const double room = static_cast<double>(frames_ - 2) - cursor_;
        if (!(room > 0.0)) return 0;
        if (step_ == 0.0) return limit;
        return static_cast<std::size_t>(std::min(room / step_, static_cast<double>(limit)));
    }

    // `next` for a frame counted by `frames_inside`.
    template <bool Mono>
    void next_inside(float& ch0, float& ch1) {
        const std::int64_t k = static_cast<std::int64_t>(cursor_);
        const float f = static_cast<float>(cursor_ - static_cast<double>(k));
        const float* a = data_ + (Mono ? k : k * c_);
        const float* b = a + (Mono ? 1 : c_);
        ch0 = a[0] + (b[0] - a[0]) * f;
        ch1 = Mono ? ch0 : a[1] + (b[1] - a[1]) * f;
        cursor_ += step_;
    }

    double cursor() const { return cursor_; }

private:
    const float* data_;
    std::int64_t c_;
    std::int64_t frames_;
    bool looped_;
    double step_;
    double cursor_;
};

// A ramp between two delays in [0, 253] stays inside [0, 254], so the clamp
// only matters outside that (very high output rates, NaN).
bool delay_needs_clamp(const BinauralParams& p) {
    auto inside = [](float d) { return d >= 0.0f && d <= 253.0f; };
    return !(inside(p.delay_left) && inside(p.delay_right));
}

F4 clamp_delay(F4 d) { return d < 0.0f ? F4{} : (254.0f < d ? F4{} + 254.0f : d); }  // as std::clamp: NaN kept

// floor of a delay in [0, 254] is its truncation; a NaN reads at 0.
I4 whole_samples(F4 d) { return d >= 0.0f ? __builtin_convertvector(d, I4) : I4{}; }

// One voice over a block, its states in locals: the stores into the scratch
// buffer could otherwise alias them and force every step of the recursions
// through memory. The two ears go through the same steps in lanes 0 and 1
// (2 and 3 idle), each lane computing exactly the scalar formula.
template <bool Spatial, bool Mono>
void render_one(Voice& v, float bus, const Ramp& ramp, std::size_t n, Scratch& scratch) {
    Reader reader(v);
    const BinauralParams& cur = v.current;
    const BinauralParams& tgt = v.target;
    const F4 cur_delay{cur.delay_left, cur.delay_right, 0.0f, 0.0f};
    const F4 d_delay{tgt.delay_left - cur.delay_left, tgt.delay_right - cur.delay_right, 0.0f, 0.0f};
    const F4 cur_lp{cur.lp_left, cur.lp_right, 0.0f, 0.0f};
    const F4 d_lp{tgt.lp_left - cur.lp_left, tgt.lp_right - cur.lp_right, 0.0f, 0.0f};
    const F4 cur_gain{cur.gain_left, cur.gain_right, 0.0f, 0.0f};
    const F4 d_gain{tgt.gain_left - cur.gain_left, tgt.gain_right - cur.gain_right, 0.0f, 0.0f};
    const bool clamp = delay_needs_clamp(cur) || delay_needs_clamp(tgt);
    F4 state{v.lp_state[0], v.lp_state[1], 0.0f, 0.0f};
    PeakingFilter eq = v.eq;
    float* ring = v.ring.data();
    std::size_t pos = v.ring_pos;

    // Frames well inside the sample skip the end checks; the next one past
    // them goes through the checks and counts again.
    for (std::size_t i = 0, inside_end = reader.frames_inside(n); i < n; ++i) {
        float ch0 = 0.0f, ch1 = 0.0f;
        if (i < inside_end) {
            reader.next_inside<Mono>(ch0, ch1);
        } else {
            const Read r = reader.next<Mono>(ch0, ch1);
            if (r == Read::End) {
                v.finished = true;
                break;
            }
            inside_end = i + 1 + reader.frames_inside(n - i - 1);
            if (r == Read::Silent) continue;
        }

        float out_l, out_r;
        if constexpr (Spatial) {
            const float y = eq.process(Mono ? ch0 : (ch0 + ch1) * 0.5f);
            ring[pos] = y;
            ring[pos + kRingSize] = y;
            const F4 t = ramp[i];
            F4 delay = cur_delay + d_delay * t;
            I4 j;
            if (clamp) {
                delay = clamp_delay(delay);
                j = whole_samples(delay);
            } else {
                j = __builtin_convertvector(delay, I4);  // in [0, 254): floor is truncation
            }
            // Samples j and j + 1 back; the doubled ring keeps both in range.
            // Single-float loads like the stores, so a fresh sample is
            // forwarded at once.
            const float* newest = ring + pos + kRingSize;
            const F4 a{newest[-j[0]], newest[-j[1]], 0.0f, 0.0f};
            const F4 b{newest[-j[0] - 1], newest[-j[1] - 1], 0.0f, 0.0f};
            const F4 val = a + (delay - __builtin_convertvector(j, F4)) * (b - a);
            state = state + (val - state) * (cur_lp + d_lp * t);
            const F4 out = (cur_gain + d_gain * t) * state;
            out_l = out[0];
            out_r = out[1];
            pos = (pos + 1) & (kRingSize - 1);
        } else if constexpr (Mono) {
            out_l = ch0 * cur.gain_left;
            out_r = ch0 * cur.gain_right;
        } else {
            // The factor is 1 up to rounding: each channel keeps its panning gain.
            out_l = ch0 * cur.gain_left * 1.4142135f * 0.5f / 0.7071f;
            out_r = ch1 * cur.gain_right * 1.4142135f * 0.5f / 0.7071f;
        }
        scratch[i][0] += out_l * bus;
        scratch[i][1] += out_r * bus;
    }

    v.cursor = reader.cursor();
    v.eq.z1 = eq.z1;
    v.eq.z2 = eq.z2;
    v.lp_state = {state[0], state[1]};
    v.ring_pos = pos;
    v.current = v.target;
}

}  // namespace

bool has_frames(const Voice& v) {
    return v.sample && v.sample->data.size() / std::max<std::size_t>(v.sample->channels, 1) > 0;
}

void voice(Voice& v, float bus, const Ramp& ramp, std::size_t n, Scratch& scratch) {
    const bool mono = v.sample->channels <= 1;
    if (v.position) {
        mono ? render_one<true, true>(v, bus, ramp, n, scratch) : render_one<true, false>(v, bus, ramp, n, scratch);
    } else {
        mono ? render_one<false, true>(v, bus, ramp, n, scratch) : render_one<false, false>(v, bus, ramp, n, scratch);
    }
}

}  // namespace engine_audio::render
