// Writes the demo's sounds as 16-bit PCM WAV files into the given directory:
// short effects, a seamless hum loop and a few bars of music.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A fixed seed makes the noise in crackle, and so crackle.wav, come out the same on every run.
constexpr double PI = 3.14159265358979323846;

// Writes a 44-byte RIFF/WAVE header and then the samples, all little-endian. Stereo samples must
// already be interleaved, because the data size counts every float in `samples` as two bytes. The
// file is only opened, not placed, so a missing directory makes fopen fail and the call return
// false.
bool write_wav(const std::string& path, int rate, int channels, const std::vector<float>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto u32 = [&](std::uint32_t v) {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        std::fwrite(b, 1, 4, f);
    };
    auto u16 = [&](std::uint16_t v) {
        unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
        std::fwrite(b, 1, 2, f);
    };
    // Uses the interleaved sample count, so the same value serves mono and stereo: 5292 mono
    // samples give 10584 bytes.
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size counts everything after its own 8 bytes: "WAVE" (4), the fmt chunk (8 + 16)
    // and the data chunk header (8), which is 36, plus the samples.
    u32(36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    // Format code 1 is integer PCM; the next fields are the channel count, sample rate, bytes per
    // second, bytes per frame and bits per sample.
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(data_bytes);
    for (float s : samples) {
        const double c = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(s)));
        // Clamping keeps overlapping sounds in range: 1.0 becomes 32767 and -1.0 becomes -32767.
        // The int16 to uint16 cast keeps the two's-complement bits that u16 writes.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0))));
    }
    return std::fclose(f) == 0;
}

std::vector<float> blip(int rate) {
    // 12 hundredths of a second: 5292 samples at 44100 Hz.
    const int n = rate * 12 / 100;
    std::vector<float> s(static_cast<std::size_t>(n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / n;
        // Accumulating the phase lets the pitch slide from 880 Hz down to 440 Hz without jumps.
        // Here t runs from 0 to 1 over the sound, not in seconds.
        phase += 2.0 * PI * (880.0 - 440.0 * t) / rate;
        // The squared fade reaches zero at the end, so the sound stops without a click.
        s[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(phase) * (1.0 - t) * (1.0 - t));
    }
    return s;
}

std::vector<float> chime(int rate) {
    const int n = rate * 6 / 10;
    std::vector<float> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Here t is in seconds, so after 0.6 s the envelope is exp(-3.6), about 0.03 of its start.
        const double t = static_cast<double>(i) / rate;
        const double env = std::exp(-6.0 * t);
        s[static_cast<std::size_t>(i)] = static_cast<float>(
            env * (0.35 * std::sin(2.0 * PI * 1318.5 * t) + 0.2 * std::sin(2.0 * PI * 1975.5 * t)));
    }
    return s;
}

// One second of whole periods, so the loop has no seam.
std::vector<float> hum(int rate) {
    std::vector<float> s(static_cast<std::size_t>(rate));
    for (int i = 0; i < rate; ++i) {
        const double t = static_cast<double>(i) / rate;
        // All three frequencies are whole hertz, so each partial ends exactly at phase 0 after
        // `rate` samples. The peak stays within 0.3 + 0.15 + 0.05 = 0.5.
        s[static_cast<std::size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2.0 * PI * 110.0 * t) + 0.15 * std::sin(2.0 * PI * 220.0 * t) +
                               0.05 * std::sin(2.0 * PI * 330.0 * t));
    }
    return s;
}

// A slow arpeggio in stereo, two bars that loop.
std::vector<float> music(int rate) {
    const double notes[] = {220.0, 261.63, 329.63, 392.0, 329.63, 261.63, 196.0, 246.94,
                            293.66, 349.23, 293.66, 246.94, 220.0, 261.63, 329.63, 440.0};
    const double note_len = 0.375;
    // 44100 * 0.375 = 16537.5, truncated to 16537 frames per note; 16 notes make about 6 s.
    const int per_note = static_cast<int>(rate * note_len);
    std::vector<float> s;
    s.reserve(static_cast<std::size_t>(per_note) * 16 * 2);
    for (int k = 0; k < 16; ++k) {
        for (int i = 0; i < per_note; ++i) {
            const double t = static_cast<double>(i) / rate;
            // The linear factor brings every note to zero at its last frame, so neither the note
            // changes nor the loop point click.
            const double env = std::exp(-3.0 * t) * (1.0 - static_cast<double>(i) / per_note);
            const double v = env * (0.25 * std::sin(2.0 * PI * notes[k] * t) + 0.08 * std::sin(4.0 * PI * notes[k] * t));
            // The pan swings between 0.2 and 0.8; the left sample gets 1 - pan and the right gets
            // pan.
            const double pan = 0.5 + 0.3 * std::sin(k * 0.8);
            s.push_back(static_cast<float>(v * (1.0 - pan) * 1.4));
            s.push_back(static_cast<float>(v * pan * 1.4));
        }
    }
    return s;
}

// Two seconds of fire: crackles (short decaying noise bursts at random
// moments) over a soft hiss; the bursts never straddle the loop point.
std::vector<float> crackle(int rate) {
    const int n = rate * 2;
    std::vector<float> s(static_cast<std::size_t>(n));
    std::uint32_t state = 0x2545F491u;
    auto noise = [&] {
        // A 32-bit xorshift step; the state cannot reach zero from a nonzero seed.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Maps the state to about [-1, 1).
        return static_cast<double>(state) / 2147483648.0 - 1.0;
    };
    double low = 0.0;
    for (int i = 0; i < n; ++i) {
        // A one-pole low-pass filter turns the white noise into a soft hiss.
        low += 0.05 * (noise() - low);
        s[static_cast<std::size_t>(i)] = static_cast<float>(0.08 * low);
    }
    for (int burst = 0; burst < 40; ++burst) {
        // The start is below n - rate/10 = 83790, and the longest burst is 220 + 735 samples, so
        // every burst ends before sample 88200.
        const int start = static_cast<int>((noise() * 0.5 + 0.5) * (n - rate / 10));
        const int len = rate / 200 + static_cast<int>((noise() * 0.5 + 0.5) * rate / 60);
        const double amp = 0.25 + 0.3 * (noise() * 0.5 + 0.5);
        for (int i = 0; i < len && start + i < n; ++i)
            s[static_cast<std::size_t>(start + i)] += static_cast<float>(amp * noise() * std::exp(-6.0 * i / len));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int rate = 44100;
    // The && chain stops at the first file that fails, leaving the later ones unwritten.
    const bool ok = write_wav(dir + "/blip.wav", rate, 1, blip(rate)) &&
                    write_wav(dir + "/chime.wav", rate, 1, chime(rate)) &&
                    write_wav(dir + "/hum.wav", rate, 1, hum(rate)) &&
                    write_wav(dir + "/music.wav", rate, 2, music(rate)) &&
                    write_wav(dir + "/crackle.wav", rate, 1, crackle(rate));
    if (!ok) {
        std::fprintf(stderr, "could not write the sounds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
