/*
 * Hands load_wav byte images from wav_bytes and checks both sides of its result. An accepted file
 * must yield a Sample with the expected channels, rate and float values, compared exactly. A
 * rejected file must yield one exact error string. The accepted cases fix the scaling for each
 * sample width and how the chunk walk treats skipped, padded, repeated, short and truncated
 * chunks; the rejected ones fix which error each malformed or unsupported file gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine_audio/sample.hpp"
#include "wav_bytes.hpp"

using engine_audio::load_wav;
using engine_audio::Sample;
using namespace wav_bytes;

namespace {

// Appends bytes after a finished file, outside the RIFF size riff() already wrote.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies each float's bit pattern into a uint32 and writes it little-endian, so the loader sees
// exactly these values.
Bytes f32_body(const std::vector<float>& values) {
    Bytes b;
    for (float f : values) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        put_u32(b, u);
    }
    return b;
}

struct Decoded {
    const char* what;
    Bytes file;
    std::uint16_t channels;
    std::uint32_t rate;
    std::vector<float> data;
};

}  // namespace

TEST(LoadWav, DecodesEverySupportedFormat) {
    const Bytes canonical = pcm16(2, 44100, {-32768, 16384});
    // 12 RIFF header bytes + 24 for the fmt chunk + 8 for the data header + 4 data bytes = 48.
    ASSERT_EQ(canonical.size(), 48u);  // 44-byte header + one stereo frame

    // The data chunk claims 1000 bytes but carries 4; resized to 100 bytes, the file holds 100 −
    // 44 = 56 data bytes, so 28 values: 100, 200 and 26 zeros.
    Bytes truncated = riff({fmt(1, 1, 8000, 16), {"data", i16_body({100, 200}), 1000}});
    truncated.resize(100, 0);  // the zero padding is part of the data as present
    std::vector<float> truncated_values(28, 0.0f);
    truncated_values[0] = 100.0f / 32768;
    truncated_values[1] = 200.0f / 32768;

    // Integer widths scale by their full range. 8-bit is unsigned around 128: 0 → −1, 128 → 0, 255
    // → 127/128 = 0.9921875. 24-bit little-endian 00 00 80 is −8388608 → −1, FF FF 7F is 8388607,
    // and 01 00 00 is 1. 32-bit 0x80000000 → −1, 0x40000000 → 0.5, and bytes 0 1 0 0 are 256.
    // Trailing bytes that make no whole sample are dropped: 00 40 7F gives only 0x4000 = 0.5.
    const Decoded cases[] = {
        {"canonical 16-bit stereo", canonical, 2, 44100, {-1.0f, 0.5f}},
        {"8-bit", riff({fmt(1, 1, 8000, 8), data({0, 128, 255})}), 1, 8000, {-1.0f, 0.0f, 0.9921875f}},
        {"24-bit", riff({fmt(1, 1, 48000, 24), data({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00})}), 1,
         48000, {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}},
        {"32-bit integer", riff({fmt(1, 1, 48000, 32), data({0, 0, 0, 0x80, 0, 0, 0, 0x40, 0, 1, 0, 0})}), 1, 48000,
         {-1.0f, 0.5f, 256.0f / 2147483648.0f}},
        {"32-bit float, values unchanged", riff({fmt(3, 1, 22050, 32), data(f32_body({0.25f, -1.5f, 3.0f}))}), 1,
         22050, {0.25f, -1.5f, 3.0f}},
        {"LIST chunk between fmt and data",
         riff({fmt(1, 2, 44100, 16), {"LIST", {'I', 'N', 'F', 'O', 'a', 'b'}}, data(i16_body({-32768, 16384}))}), 2,
         44100, {-1.0f, 0.5f}},
        {"odd chunk size padded to even",
         riff({fmt(1, 1, 8000, 16), {"junk", {1, 2, 3}}, data(i16_body({16384}))}), 1, 8000, {0.5f}},
        {"data chunk longer than the file", truncated, 1, 8000, truncated_values},
        {"odd number of 16-bit data bytes", riff({fmt(1, 1, 8000, 16), data({0x00, 0x40, 0x7F})}), 1, 8000,
         {0.5f}},
        {"partial sample of 24-bit data", riff({fmt(1, 2, 8000, 24), data({0, 0, 0x40, 0, 0})}), 2, 8000, {0.5f}},
        {"channels 0 is mono", riff({fmt(1, 0, 8000, 16), data(i16_body({16384}))}), 1, 8000, {0.5f}},
        {"later fmt and data replace earlier ones",
         riff({fmt(1, 1, 8000, 8), data({0}), fmt(1, 2, 16000, 16), data(i16_body({16384, -16384}))}), 2, 16000,
         {0.5f, -0.5f}},
        {"short fmt chunk skipped", riff({fmt(1, 1, 8000, 16), {"fmt ", {3, 0}}, data(i16_body({16384}))}), 1, 8000,
         {0.5f}},
        {"trailing partial chunk header ends the walk",
         concat(riff({fmt(1, 1, 8000, 16), data(i16_body({16384}))}), {'d', 'a', 't', 'a', 9}), 1, 8000, {0.5f}},
        {"empty data chunk at the very end", riff({fmt(1, 1, 8000, 16), data({})}), 1, 8000, {}},
    };
    for (const Decoded& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = load_wav(c.file);
        const Sample* s = std::get_if<Sample>(&result);
        // The streamed message is only built when s is null, so std::get<std::string> then finds
        // the error held.
        ASSERT_NE(s, nullptr) << std::get<std::string>(result);
        EXPECT_EQ(s->channels, c.channels);
        EXPECT_EQ(s->rate, c.rate);
        // Sizes are checked before indexing. The partial 24-bit stereo case expects one value, so
        // the data is not cut back to whole frames.
        ASSERT_EQ(s->data.size(), c.data.size());
        for (std::size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(s->data[i], c.data[i]) << "value " << i;
    }
}

TEST(LoadWav, RejectsWhatItCannotDecode) {
    struct Case {
        const char* what;
        Bytes file;
        const char* error;
    };
    // The LIST size of 0xFFFFFFFF carries the chunk walk past the end of the file, so the data
    // chunk after it is never reached.
    Bytes huge_list = riff({fmt(1, 1, 8000, 16), {"LIST", {0, 0}, 0xFFFFFFFFu}, data(i16_body({1}))});
    // Files under 12 bytes or with the wrong RIFF or WAVE id share one error. "header only" has an
    // fmt id but no room for a size, and a 4-byte fmt body counts as no fmt chunk at all.
    // Unsupported formats report their tag and bit width, for example tag 3 at 64 bits.
    const Case cases[] = {
        {"empty", {}, "no es un WAV"},
        {"11 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "no es un WAV"},
        {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0, 0, 0, 0, 0, 0, 0},
         "no es un WAV"},
        {"not WAVE", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 0, 0, 0, 0, 0, 0, 0, 0},
         "no es un WAV"},
        {"header only", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
         "WAV sin chunk fmt"},
        {"no fmt chunk", riff({data(i16_body({1, 2}))}), "WAV sin chunk fmt"},
        {"only a short fmt chunk", riff({{"fmt ", {1, 0, 1, 0}}, data(i16_body({1}))}), "WAV sin chunk fmt"},
        {"no data chunk", riff({fmt(1, 1, 8000, 16)}), "WAV sin chunk data"},
        {"chunk size near 4 GiB hides the rest", huge_list, "WAV sin chunk data"},
        {"64-bit float", riff({fmt(3, 1, 8000, 64), data({0, 0, 0, 0, 0, 0, 0, 0})}),
         "WAV no soportado (formato 3, 64 bits)"},
        {"extensible format tag", riff({fmt(65534, 2, 48000, 16), data({0, 0, 0, 0})}),
         "WAV no soportado (formato 65534, 16 bits)"},
        {"12-bit PCM", riff({fmt(1, 1, 8000, 12), data({0, 0})}), "WAV no soportado (formato 1, 12 bits)"},
        {"16-bit float", riff({fmt(3, 1, 8000, 16), data({0, 0})}), "WAV no soportado (formato 3, 16 bits)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = load_wav(c.file);
        const std::string* e = std::get_if<std::string>(&result);
        // This stops the test before *e is read when the file was accepted.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e, c.error);
    }
}
