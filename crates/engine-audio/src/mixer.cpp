/*
 * Runs the real-time side of the engine. Each data callback first applies all queued commands,
 * then renders the requested frames into scratch in blocks of at most 128 and converts them to the
 * device format. Voices live in one vector capped at 64 and reserved up front; commands start,
 * move or stop voices and change the listener and bus volumes. Each block recomputes the binaural
 * targets and elevation EQ of positioned voices, renders every voice through render, removes
 * finished ones and soft-clips the mix.
 */
#include "engine_audio/mixer.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "engine_core/log.hpp"
#include "render.hpp"

namespace engine_audio {

namespace {

constexpr float kHalfPi = 1.5707964f;

}  // namespace

void PeakingFilter::set(float f0, float gain_db, float rate) {
    // The centre frequency is kept between 0.001 and 0.45 of the rate, below Nyquist; for example,
    // 7000 Hz at 48 kHz gives about 0.146.
    const float w0 = 6.2831855f * std::clamp(f0 / rate, 0.001f, 0.45f);
    // At 0 dB, a = 1 makes b0 = 1, b1 = a1 and b2 = a2, so the filter passes the signal unchanged.
    const float a = std::pow(10.0f, gain_db / 40.0f);
    // This is sin(w0) / (2Q) with Q = 2.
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
        // Unknown ids, such as voices that have already ended, and 2-D voices ignore the update.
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
    // Eviction takes the oldest non-looped effects voice, because the vector is kept oldest first.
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
    // Frames read per output frame; for example, 44100 / 48000 = 0.91875. A voice without a sample
    // gets 0.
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
        // Equal-power pan: p = 0.5 gives about 0.707 on both ears, and p = 0 gives 1 left and 0
        // right.
        v.current = BinauralParams{std::cos(p * kHalfPi), std::sin(p * kHalfPi), 0.0f, 0.0f, 1.0f, 1.0f};
    }
    v.target = v.current;
}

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
            // Straight up (e = 1) gives 9500 Hz, level gives 7000 Hz and straight down gives 4500
            // Hz, all within the 4000 to 9500 clamp.
            const float f0 = std::clamp(std::asin(e) / 1.5707964f * 2500.0f + 7000.0f, 4000.0f, 9500.0f);
            v.eq.set(f0, -8.0f, rate);
        } else {
            v.eq.set(7000.0f, 0.0f, rate);
        }
    }

    render::Ramp ramp;
    // Per-frame fractions (i + 1) / n reach 1 on the last frame; for example, n = 4 gives 0.25,
    // 0.5, 0.75 and 1.
    for (std::size_t i = 0; i < n; ++i) ramp[i] = render::F4{} + static_cast<float>(i + 1) / static_cast<float>(n);

    for (Voice& v : voices) {
        if (render::has_frames(v)) {
            render::voice(v, v.music ? music : sfx, ramp, n, scratch);
        } else {
            v.finished = true;  // an empty sample never sounds
        }
    }

    // Removal happens after every voice has rendered, so the vector never shifts during the render
    // loop.
    std::erase_if(voices, [](const Voice& v) { return v.finished; });

    for (std::size_t i = 0; i < n; ++i) {
        for (float& x : scratch[i]) {
            // Values under 0.8 pass unchanged. Above that, the excess is squashed towards 1; for
            // example, 1.3 becomes 0.8 + 0.2 * tanh(0.5), about 0.89.
            if (!(std::fabs(x) < 0.8f)) x = std::copysign(0.8f + 0.2f * std::tanh(std::fabs(x) - 0.8f), x);
        }
    }
}

std::int16_t to_i16(float v) {
    if (std::isnan(v)) return 0;
    // The product is truncated towards zero; for example, 0.5 gives 16383.
    return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

namespace {

template <class T, class Convert>
void fill(Mixer& mixer, std::uint16_t channels, std::span<T> out, Convert convert) {
    // Commands are applied even when channels is 0, so the queue still drains.
    mixer.handle_cmds();
    if (channels == 0) return;
    const std::size_t c = channels;
    const std::size_t frames = out.size() / c;
    for (std::size_t done = 0; done < frames;) {
        // A 300-frame buffer renders as blocks of 128, 128 and 44 frames.
        const std::size_t n = std::min(kBlockFrames, frames - done);
        mixer.process_block(n);
        for (std::size_t i = 0; i < n; ++i) {
            T* frame = out.data() + (done + i) * c;
            const float l = mixer.scratch[i][0];
            const float r = mixer.scratch[i][1];
            if (c == 1) {
                // A mono device gets the average of left and right.
                frame[0] = convert((l + r) * 0.5f);
            } else {
                frame[0] = convert(l);
                frame[1] = convert(r);
                // Channels beyond the first two are written as silence.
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
