// PNG files that carry colour information (gAMA, sRGB, iCCP) next to their
// samples: the decoder hands out the samples as stored, whatever the chunks
// say, for every layout, depth and interlacing. The files are written here
// with libpng, which writes those chunks the way other tools do.
#include <csetjmp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "image_decode.hpp"

using engine_render::gpu_assets::decode_image_bytes;
using engine_render::gpu_assets::DecodedImage;

namespace {

// Describes one fixture file. `write_into` turns it into chunks and rows, and the row stride is
// worked out as `samples.size() / height`, so `samples` must hold `height` rows of equal length.
// `palette` is written as PLTE only when it is non-empty.
struct PngFile {
    int width = 1, height = 1;
    int colour_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    std::vector<std::uint8_t> samples;  // rows first to last; 16-bit samples big-endian
    std::vector<png_color> palette;
    bool interlaced = false;
    std::optional<double> gamma;  // gAMA: the file's encoding exponent
    bool srgb = false;            // sRGB, perceptual intent
    bool iccp = false;            // iCCP with a small RGB or grey profile
};

// Stores `v` most significant byte first into `p[at..at+3]`. For example, 132 becomes 00 00 00 84.
// The caller must have sized `p` to at least `at + 4`.
void put_be32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A display profile with a header and an empty tag table: enough for libpng
// to accept and write it.
std::vector<std::uint8_t> icc_profile(bool grey) {
    // An ICC header is 128 bytes and is followed by a 4-byte tag count. Leaving that count at zero
    // gives the empty tag table, and the size field written at offset 0 matches the vector's
    // length of 132.
    std::vector<std::uint8_t> p(132, 0);
    put_be32(p, 0, 132);
    put_be32(p, 8, 0x02100000);  // version 2.1
    // Copies exactly four characters with no terminator, as ICC signatures are fixed four-byte
    // fields.
    auto text = [&](std::size_t at, const char* four) {
        for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(four[i]);
    };
    text(12, "mntr");
    text(16, grey ? "GRAY" : "RGB ");
    text(20, "XYZ ");
    text(36, "acsp");
    put_be32(p, 68, 0x0000F6D6);  // D50 white
    put_be32(p, 72, 0x00010000);
    put_be32(p, 76, 0x0000D32D);
    return p;
}

// Keeps the output bytes, the row pointers and the ICC profile together in one object, next to the
// libpng write structures that use them during `write_into`.
struct Writer {
    std::string bytes;
    std::vector<png_bytep> rows;
    std::vector<std::uint8_t> profile;
};

// When libpng reports an error it jumps back to this `setjmp`, which then returns false. The write
// function has to be installed before anything is written, and `png_write_info` has to come before
// the image rows.
bool write_into(png_structp png, png_infop info, const PngFile& f, Writer& w) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(
        png, &w,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<Writer*>(png_get_io_ptr(p))->bytes.append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(f.width), static_cast<png_uint_32>(f.height), f.bit_depth,
                 f.colour_type, f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!f.palette.empty()) png_set_PLTE(png, info, f.palette.data(), static_cast<int>(f.palette.size()));
    if (f.gamma) png_set_gAMA(png, info, *f.gamma);
    if (f.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    if (f.iccp) {
        // Colour types without the colour bit (grey and grey with alpha) get a GRAY profile.
        // Palette and RGB files get an RGB one.
        w.profile = icc_profile((f.colour_type & PNG_COLOR_MASK_COLOR) == 0);
        png_set_iCCP(png, info, "test profile", PNG_COMPRESSION_TYPE_BASE, w.profile.data(),
                     static_cast<png_uint_32>(w.profile.size()));
    }
    png_write_info(png, info);
    // This is the byte length of one row. For the 16-bit grey 256 x 256 fixture it is 131072 / 256
    // = 512. `png_write_image` takes full rows and does the Adam7 passes itself when IHDR asks for
    // interlacing.
    const std::size_t stride = f.samples.size() / static_cast<std::size_t>(f.height);
    w.rows.resize(static_cast<std::size_t>(f.height));
    for (int y = 0; y < f.height; ++y)
        w.rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(f.samples.data()) + stride * static_cast<std::size_t>(y);
    png_write_image(png, w.rows.data());
    png_write_end(png, nullptr);
    return true;
}

// The libpng structures are destroyed whether or not writing succeeded. A failure is only a
// non-fatal expectation, so whatever bytes were produced are still returned and the decode check
// still runs.
std::string encode(const PngFile& f) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    Writer w;
    const bool ok = write_into(png, info, f, w);
    png_destroy_write_struct(&png, &info);
    EXPECT_TRUE(ok) << "libpng could not write the fixture";
    return w.bytes;
}

// A plain substring search over the whole file rather than a chunk walk. It only confirms that the
// four letters appear somewhere.
bool has_chunk(const std::string& png, const char* type) { return png.find(type) != std::string::npos; }

// The decoder returns either an error string or a `DecodedImage`. On error this records a failure
// and returns an empty vector, so the caller's comparison fails as well.
std::vector<std::uint8_t> decoded_rgba(const std::string& png) {
    auto r = decode_image_bytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    if (auto* err = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << *err;
        return {};
    }
    return std::get<DecodedImage>(r).rgba;
}

// The grey ramp of a basic 8-bit grey test picture, one row of 32.
std::vector<std::uint8_t> ramp(int n) {
    // Produces 0, 1, …, n-1. Any `n` above 256 would wrap around in the byte cast.
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}
// Decoder output is RGBA8, so each grey level `v` becomes `v, v, v, 255`; for example 5 becomes 5,
// 5, 5, 255.
std::vector<std::uint8_t> grey_rgba(const std::vector<std::uint8_t>& g) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t v : g) out.insert(out.end(), {v, v, v, 255});
    return out;
}

}  // namespace

TEST(PngSamples, ColourChunksLeaveTheStoredSamplesAlone) {
    PngFile rgb;
    // Uses the defaults: one 8-bit RGB pixel.
    rgb.samples = {128, 64, 200};
    const std::vector<std::uint8_t> rgb_want = {128, 64, 200, 255};

    PngFile grey;
    grey.colour_type = PNG_COLOR_TYPE_GRAY;
    grey.width = 32;
    grey.samples = ramp(32);
    const std::vector<std::uint8_t> grey_want = grey_rgba(ramp(32));

    PngFile rgba;
    rgba.colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.width = 2;
    rgba.samples = {128, 64, 200, 100, 10, 250, 3, 255};
    const std::vector<std::uint8_t> rgba_want = rgba.samples;

    PngFile palette;
    palette.colour_type = PNG_COLOR_TYPE_PALETTE;
    palette.width = 2;
    palette.palette = {{128, 64, 200}, {1, 2, 3}};
    palette.samples = {1, 0};
    // Index 1 selects {1, 2, 3} and index 0 selects {128, 64, 200}, each with opaque alpha added.
    const std::vector<std::uint8_t> palette_want = {1, 2, 3, 255, 128, 64, 200, 255};

    // Takes the fixture by value, so the base fixtures stay unchanged between cases.
    auto with = [](PngFile f, auto change) {
        change(f);
        return f;
    };
    // Returns a setter that captures the requested exponent.
    auto gamma = [](double g) { return [g](PngFile& f) { f.gamma = g; }; };
    auto srgb = [](PngFile& f) { f.srgb = true; };
    auto iccp = [](PngFile& f) { f.iccp = true; };
    auto interlaced_gamma1 = [](PngFile& f) {
        f.interlaced = true;
        f.gamma = 1.0;
    };
    auto interlaced = [](PngFile& f) { f.interlaced = true; };

    struct Case {
        const char* name;
        PngFile file;
        const char* chunk;  // the chunk the file must carry
        std::vector<std::uint8_t> want;
    };
    // Cases with no colour chunk check for IDAT instead, which only confirms that a PNG was
    // written.
    const Case cases[] = {
        {"rgb, no chunk", rgb, "IDAT", rgb_want},
        {"rgb, gAMA 1.0", with(rgb, gamma(1.0)), "gAMA", rgb_want},
        {"rgb, gAMA 0.5", with(rgb, gamma(0.5)), "gAMA", rgb_want},
        {"rgb, sRGB", with(rgb, srgb), "sRGB", rgb_want},
        {"rgb, iCCP", with(rgb, iccp), "iCCP", rgb_want},
        {"grey ramp, gAMA 1.0", with(grey, gamma(1.0)), "gAMA", grey_want},
        {"grey ramp, interlaced, gAMA 1.0", with(grey, interlaced_gamma1), "gAMA", grey_want},
        {"grey ramp, interlaced", with(grey, interlaced), "IDAT", grey_want},
        {"grey ramp, iCCP", with(grey, iccp), "iCCP", grey_want},
        {"rgba, gAMA 1.0", with(rgba, gamma(1.0)), "gAMA", rgba_want},
        {"palette, gAMA 1.0", with(palette, gamma(1.0)), "gAMA", palette_want},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = encode(c.file);
        // Stops the test at the first case whose file lacks its chunk, because decoding such a
        // file would not test what the case names.
        ASSERT_TRUE(has_chunk(png, c.chunk));
        EXPECT_EQ(decoded_rgba(png), c.want);
    }
}

// 16-bit files are scaled to 8 bits by rounding, with or without gamma
// information: every one of the 65536 grey levels.
TEST(PngSamples, SixteenBitSamplesAreRoundedToEightBitsWhateverTheChunks) {
    PngFile f;
    f.colour_type = PNG_COLOR_TYPE_GRAY;
    f.bit_depth = 16;
    f.width = 256;
    f.height = 256;
    std::vector<std::uint8_t> want;
    // Each 16-bit level appears exactly once in the 256 x 256 image, high byte first. The
    // expectation `(v + 128) / 257` rounds v x 255 / 65535: 385 gives 1 and 386 gives 2.
    for (int v = 0; v < 65536; ++v) {
        f.samples.push_back(static_cast<std::uint8_t>(v >> 8));
        f.samples.push_back(static_cast<std::uint8_t>(v & 0xFF));
        const auto g = static_cast<std::uint8_t>((v + 128) / 257);
        want.insert(want.end(), {g, g, g, 255});
    }
    // The same samples are encoded three times, with no gAMA, with 1.0 and with 0.5. Only
    // `f.gamma` changes between runs.
    for (std::optional<double> g : {std::optional<double>{}, std::optional<double>{1.0}, std::optional<double>{0.5}}) {
        SCOPED_TRACE(g ? std::to_string(*g) : std::string("no gAMA"));
        f.gamma = g;
        EXPECT_EQ(decoded_rgba(encode(f)), want);
    }
}
