/*
 * Builds WAV byte images in memory. put_u16 and put_u32 append little-endian integers, and fmt and
 * data wrap bodies as Chunk values. riff lays the chunks after a "RIFF", size, "WAVE" header, pads
 * odd bodies and fills in the RIFF size last. pcm16 combines them into the plain layout, and
 * Chunk's size override lets a test write a chunk header that disagrees with its body.
 */
#pragma once

// Builds RIFF/WAVE files in memory for the tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wav_bytes {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 0x1234 appends 0x34 then 0x12; the same order put_u32 uses for its four bytes.
inline void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Chunk {
    Chunk(std::string id, Bytes body, std::optional<std::uint32_t> size = std::nullopt)
        : id(std::move(id)), body(std::move(body)), size(size) {}
    std::string id;
    Bytes body;
    std::optional<std::uint32_t> size;  // the size field, when it lies
};

inline Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes b;
    put_u16(b, tag);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, rate * channels * (bits / 8u));  // byte rate, not read
    // Block align, the bytes in one frame: 2 channels of 16 bits give 4.
    put_u16(b, static_cast<std::uint16_t>(channels * (bits / 8u)));
    put_u16(b, bits);
    return b;
}

inline Chunk fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return {"fmt ", fmt_body(tag, channels, rate, bits)};
}

inline Chunk data(Bytes body) { return {"data", std::move(body)}; }

inline Bytes riff(const std::vector<Chunk>& chunks) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        // The written size is the override if set, otherwise the body length; the pad byte below
        // is never counted, so a 3-byte body writes size 3 and then 4 bytes.
        put_u32(b, c.size.value_or(static_cast<std::uint32_t>(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2 == 1) b.push_back(0);  // padded to even
    }
    // Counts everything after the "RIFF" id and the size field itself, so it can only be patched
    // once all chunks are in; one stereo 16-bit frame from pcm16 makes 48 bytes and a RIFF size of
    // 40.
    const auto riff_size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
    return b;
}

inline Bytes i16_body(const std::vector<std::int16_t>& values) {
    Bytes b;
    for (std::int16_t v : values) put_u16(b, static_cast<std::uint16_t>(v));
    return b;
}

// A canonical 16-bit PCM file.
inline Bytes pcm16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& values) {
    // 44 bytes of header (12 RIFF, 24 fmt, 8 data header) plus 2 bytes per value.
    return riff({fmt(1, channels, rate, 16), data(i16_body(values))});
}

}  // namespace wav_bytes
