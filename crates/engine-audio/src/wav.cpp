/*
 * Decodes a WAV file held in memory into a Sample of interleaved floats. load_wav checks the RIFF
 * and WAVE ids, walks the chunk list to find the fmt and data chunks, then picks a per-format
 * lambda that convert applies to each whole sample of the data chunk. The byte readers take
 * little-endian values and do no bounds checks of their own, so every offset they are given must
 * already lie inside the buffer.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "engine_audio/sample.hpp"

namespace engine_audio {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Compares the four bytes at `at` with the four characters of a chunk id; the literal's
// terminating NUL is not compared.
bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
    return std::memcmp(b.data() + at, id, 4) == 0;
}

struct Format {
    std::uint16_t tag;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;
};

// Converts whole samples of `width` bytes; a trailing partial sample is ignored.
template <class F>
std::vector<float> convert(std::span<const std::uint8_t> d, std::size_t width, F value) {
    // For example, 7 data bytes at width 2 give 3 samples, and the seventh byte is dropped.
    std::vector<float> out(d.size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = value(d.data() + i * width);
    return out;
}

}  // namespace

std::variant<Sample, std::string> load_wav(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    // Twelve bytes are the fewest that can hold both ids; a file of exactly 12 bytes passes this
    // check and then fails on the next one.
    if (n <= 11 || !id_is(b, 0, "RIFF") || !id_is(b, 8, "WAVE")) return std::string("no es un WAV");
    // Below 20 bytes there is no room for the first chunk header at bytes 12 to 19, which the loop
    // reads before any check of its own.
    if (n < 20) return std::string("WAV sin chunk fmt");

    std::optional<Format> fmt;
    std::optional<std::span<const std::uint8_t>> data;
    // Offsets in 64 bits: a chunk size near 4 GiB must not wrap around.
    std::uint64_t header = 12;
    for (;;) {
        // The loop only advances when next + 8 <= n, so every header read here has all eight of
        // its bytes inside the buffer.
        const std::uint64_t size = u32_at(b, header + 4);
        const std::uint64_t start = header + 8;
        // A chunk whose size claims more than remains is cut at the end of the buffer, so a
        // truncated data chunk still decodes whatever is present.
        const std::uint64_t len = std::min<std::uint64_t>(size, n - start);
        auto body = b.subspan(start, len);
        if (id_is(b, header, "fmt ")) {
            // A fmt chunk shorter than 16 bytes is ignored, and a later fmt or data chunk replaces
            // an earlier one.
            if (len >= 16) fmt = Format{u16_at(body, 0), u16_at(body, 2), u32_at(body, 4), u16_at(body, 14)};
        } else if (id_is(b, header, "data")) {
            data = body;
        }
        // An odd-sized chunk is followed by one pad byte: a 16-byte fmt chunk at 12 puts the next
        // header at 36, while a 5-byte one puts it at 26.
        const std::uint64_t next = header + 8 + size + (size & 1);
        if (next + 8 > n) break;
        header = next;
    }
    if (!fmt) return std::string("WAV sin chunk fmt");
    if (!data) return std::string("WAV sin chunk data");

    Sample s;
    const auto d = *data;
    // Integer PCM (tag 1) is scaled by the full range of its width, so in 16 bits 16384 becomes
    // 0.5 and -32768 becomes -1. Tag 3 is IEEE float, taken as stored.
    if (fmt->tag == 1 && fmt->bits == 8) {
        // 8-bit PCM is unsigned around 128: byte 0 gives -1 and byte 128 gives 0.
        s.data = convert(d, 1, [](const std::uint8_t* p) { return (static_cast<float>(p[0]) - 128.0f) / 128.0f; });
    } else if (fmt->tag == 1 && fmt->bits == 16) {
        s.data = convert(d, 2, [](const std::uint8_t* p) {
            return static_cast<float>(static_cast<std::int16_t>(p[0] | (p[1] << 8))) / 32768.0f;
        });
    } else if (fmt->tag == 1 && fmt->bits == 24) {
        s.data = convert(d, 3, [](const std::uint8_t* p) {
            std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
            // Sign-extends the 24-bit value, so 0xFFFFFF becomes -1.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388608.0f;
        });
    } else if (fmt->tag == 1 && fmt->bits == 32) {
        s.data = convert(d, 4, [](const std::uint8_t* p) {
            std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
            return static_cast<float>(static_cast<std::int32_t>(u)) / 2147483648.0f;
        });
    } else if (fmt->tag == 3 && fmt->bits == 32) {
        s.data = convert(d, 4, [](const std::uint8_t* p) {
            const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16) |
                                    (static_cast<std::uint32_t>(p[3]) << 24);
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        });
    } else {
        return fmt::format("WAV no soportado (formato {}, {} bits)", fmt->tag, fmt->bits);
    }
    s.rate = fmt->rate;
    // A channel count of 0 is stored as 1, so frame counts derived from it never divide by zero.
    s.channels = std::max<std::uint16_t>(fmt->channels, 1);
    return s;
}

}  // namespace engine_audio
