/*
 * Tests the image decoder on files and byte spans. Well-formed PNG and JPEG inputs of each channel
 * layout must come out as tightly packed 8-bit RGBA rows, and every failure must return a
 * non-empty reason string instead of a picture. Inputs come from the encode_png and encode_jpeg
 * helpers and are then damaged in place at offsets taken from the PNG and JPEG header layouts.
 * Local helpers find JPEG markers and rewrite PNG sizes with a valid CRC. decode_image_file
 * chooses the format by extension and reports a mismatch with the contents, while
 * decode_image_bytes goes by the leading signature.
 */
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "image_decode.hpp"
#include "test_files.hpp"

using engine_render::gpu_assets::decode_image_file;
using engine_render::gpu_assets::DecodedImage;

namespace {

// Returns the picture, or records the error as a failure and returns an empty DecodedImage. The
// following size checks then fail too, rather than the test stopping.
DecodedImage decoded(const std::filesystem::path& p) {
    auto r = decode_image_file(p);
    if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << p << ": " << *err;
    return std::holds_alternative<DecodedImage>(r) ? std::get<DecodedImage>(r) : DecodedImage{};
}

}  // namespace

TEST(ImageDecode, PngOfAnyChannelLayoutBecomesRgba8RowByRow) {
    qv_test::TempDir dir;
    struct Case {
        const char* name;
        int channels;
        std::vector<std::uint8_t> px;  // 2 x 2, first row first
        std::vector<std::uint8_t> want;
    };
    // 2 x 2 inputs with 1 to 4 channels. RGB gains alpha 255, grey repeats into r, g and b with
    // alpha 255, and grey-alpha repeats the grey and keeps its alpha: (60, 70) becomes 60, 60, 60,
    // 70. The upper-case .PNG shows that the extension match ignores case.
    const Case cases[] = {
        {"rgba.png", 4, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40},
         {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40}},
        {"rgb.png", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
        {"grey.png", 1, {0, 100, 200, 255}, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255}},
        {"grey-alpha.PNG", 2, {50, 0, 60, 70, 80, 90, 100, 255},
         {50, 50, 50, 0, 60, 60, 60, 70, 80, 80, 80, 90, 100, 100, 100, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::write_bytes(dir / c.name, qv_test::encode_png(2, 2, c.channels, c.px));
        auto img = decoded(dir / c.name);
        EXPECT_EQ(img.width, 2u);
        EXPECT_EQ(img.height, 2u);
        EXPECT_EQ(img.rgba, c.want);
    }
}

TEST(ImageDecode, JpegUnderEitherExtensionBecomesOpaqueRgba) {
    qv_test::TempDir dir;
    std::vector<std::uint8_t> rgb;
    // A flat 16 x 8 colour keeps JPEG's lossy error small, hence the tolerance of 4. JPEG carries
    // no alpha here, so alpha must be exactly 255.
    for (int i = 0; i < 16 * 8; ++i) rgb.insert(rgb.end(), {200, 40, 90});
    for (const char* name : {"a.jpg", "b.jpeg", "c.JPG"}) {
        SCOPED_TRACE(name);
        qv_test::write_bytes(dir / name, qv_test::encode_jpeg(16, 8, 3, rgb));
        auto img = decoded(dir / name);
        ASSERT_EQ(img.width, 16u);
        ASSERT_EQ(img.height, 8u);
        ASSERT_EQ(img.rgba.size(), 16u * 8u * 4u);
        for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
            EXPECT_NEAR(img.rgba[i], 200, 4);
            EXPECT_NEAR(img.rgba[i + 1], 40, 4);
            EXPECT_NEAR(img.rgba[i + 2], 90, 4);
            EXPECT_EQ(img.rgba[i + 3], 255);
        }
    }
}

TEST(ImageDecode, FailuresCarryTheReason) {
    qv_test::TempDir dir;
    const std::string png = qv_test::encode_png(1, 1, 4, {1, 2, 3, 4});
    const std::string jpeg = qv_test::encode_jpeg(8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 7));
    // Contents and extension disagree, showing that the extension picks the decoder and the
    // signature is then checked against it.
    qv_test::write_bytes(dir / "jpeg-inside.png", jpeg);
    qv_test::write_bytes(dir / "png-inside.jpg", png);
    qv_test::write_bytes(dir / "picture.bmp", png);
    qv_test::write_bytes(dir / "noext", png);
    // The first 20 bytes hold only the signature, IHDR's length and type, and the width.
    qv_test::write_bytes(dir / "truncated.png", png.substr(0, 20));
    qv_test::write_bytes(dir / "empty.jpg", "");
    // A directory named like a PNG, so opening or reading it fails with the system's reason.
    std::filesystem::create_directory(dir / "folder.png");

    struct Case {
        const char* name;
        const char* reason;  // a fragment of the error text
    };
    // An empty fragment is found in any string, so the truncated case only requires some non-empty
    // reason.
    const Case cases[] = {
        {"jpeg-inside.png", "not a PNG file"},
        {"png-inside.jpg", "not a JPEG file"},
        {"picture.bmp", "unsupported image format '.bmp'"},
        {"noext", "no file extension"},
        {"missing.png", "No such file or directory"},
        {"truncated.png", ""},
        {"empty.jpg", "not a JPEG file"},
        {"folder.png", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_image_file(dir / c.name);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_FALSE(std::get<std::string>(r).empty());
        EXPECT_NE(std::get<std::string>(r).find(c.reason), std::string::npos) << std::get<std::string>(r);
    }
}

namespace {

// The offset of the first marker FF <code> after the SOI, or npos.
std::size_t find_marker(const std::string& jpeg, unsigned char code) {
    // Starts at 2 to step over the FF D8 start marker, and the i + 1 bound keeps the code byte in
    // range. It returns the first match.
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == code) return i;
    }
    return std::string::npos;
}

std::uint32_t crc32(std::string_view bytes) {
    // Bitwise CRC-32 as used by PNG chunks: reflected polynomial 0xEDB88320, with an all-ones
    // initial value and final xor. 0u - (c & 1u) is all ones when the low bit is set and 0
    // otherwise, so the polynomial is applied without a branch.
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    // Writes v big-endian over the four bytes starting at offset at, most significant first. s
    // must already be at least at + 4 long.
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// A PNG whose IHDR names another size, with its CRC made right again.
std::string png_with_size(std::string png, std::uint32_t w, std::uint32_t h) {
    // In PNG, the 8-byte signature is followed by IHDR's length (bytes 8..11) and type (12..15),
    // then the width at 16 and the height at 20. The CRC sits at 29, after 13 data bytes, and
    // covers bytes 12..28 (17 bytes). Recomputing it lets the altered size reach the decoder's
    // size checks instead of failing the CRC check.
    put_be32(png, 16, w);
    put_be32(png, 20, h);
    put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));
    return png;
}

}  // namespace

// A PNG of one 16-bit grey pixel, its IDAT a stored (uncompressed) deflate
// block, with no gamma chunk.
std::string grey16_png(std::uint16_t v) {
    auto be32 = [](std::uint32_t x) {
        std::string b(4, '\0');
        put_be32(b, 0, x);
        return b;
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
    };
    // One scanline: filter type 0, then the 16-bit sample big-endian.
    const std::string raw = {'\0', static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};  // filter 0, sample
    // Adler-32 over the uncompressed bytes, modulus 65521. The zlib format stores it big-endian as
    // b << 16 | a after the deflate data.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const std::string zlib = std::string("\x78\x01\x01\x03\x00\xfc\xff", 7) + raw + be32((b << 16) | a);
    const std::string ihdr = be32(1) + be32(1) + std::string("\x10\x00\x00\x00\x00", 5);  // 16-bit grey
    // Each chunk is length, type, data and a CRC over type plus data; IEND has empty data.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", "");
}

TEST(ImageDecode, SixteenBitSamplesAreScaledToEightBits) {
    for (std::uint16_t v : {std::uint16_t{0x0000}, std::uint16_t{0x8080}, std::uint16_t{0xFFFF}}) {
        const std::string png = grey16_png(v);
        auto r = engine_render::gpu_assets::decode_image_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        ASSERT_TRUE(std::holds_alternative<DecodedImage>(r)) << std::get<std::string>(r);
        // Rounded v / 257, since 257 * 255 = 65535. For 0x8080 = 32896, (32896 + 128) / 257 = 128;
        // 0xFFFF gives 255 and 0 gives 0.
        const auto g = static_cast<std::uint8_t>((v + 128) / 257);
        EXPECT_EQ(std::get<DecodedImage>(r).rgba, (std::vector<std::uint8_t>{g, g, g, 255})) << v;
    }
}

// Damaged and hostile files either fail with a reason or decode to a whole
// picture; nothing is read or written outside the buffers (the sanitizer
// build runs this too), and no header may ask for a huge allocation.
TEST(ImageDecode, MalformedFilesFailCleanlyOrDecodeWhole) {
    // The offsets below need a baseline SOF0 (FF C0), a DHT and an SOS in the encoder's output;
    // the asserts stop the test otherwise.
    const std::string jpeg = qv_test::encode_jpeg(16, 16, 3, qv_test::solid(16, 16, 200, 40, 90));
    const std::string png = qv_test::encode_png(2, 2, 4, std::vector<std::uint8_t>(16, 9));
    const std::size_t dht = find_marker(jpeg, 0xC4);
    const std::size_t sof = find_marker(jpeg, 0xC0);
    const std::size_t sos = find_marker(jpeg, 0xDA);
    ASSERT_NE(dht, std::string::npos);
    ASSERT_NE(sof, std::string::npos);
    ASSERT_NE(sos, std::string::npos);

    // Huffman code counts that add up past the 256 values a table holds:
    // the header that made stb_image write past its table.
    std::string dht_overflow = jpeg;
    // dht + 5 is the first of the 16 code-length counts, after the marker, the 2-byte length and
    // the class/id byte. Setting all of them to 255 gives 16 * 255 = 4080 codes.
    for (std::size_t i = 0; i < 16; ++i) dht_overflow[dht + 5 + i] = static_cast<char>(0xFF);
    // More codes of one length than that length has.
    std::string dht_too_many = jpeg;
    // All counts are zero except 3 codes of length 1, although only two 1-bit codes exist.
    for (std::size_t i = 0; i < 16; ++i) dht_too_many[dht + 5 + i] = 0;
    dht_too_many[dht + 5] = 3;
    std::string huge_jpeg = jpeg;
    // SOF0 is the marker, a 2-byte length and a precision byte, then the height at +5 and the
    // width at +7, each big-endian.
    for (std::size_t i : {sof + 5, sof + 7}) {  // height and width: 20,000 each
        huge_jpeg[i] = 0x4E;
        huge_jpeg[i + 1] = 0x20;
    }
    std::string zero_width = jpeg;
    // Width 0 with a valid height. Either outcome passes, provided a decoded picture is not empty.
    zero_width[sof + 7] = 0;
    zero_width[sof + 8] = 0;
    std::string flipped_scan = jpeg;
    // For a three-component scan, entropy data starts at sos + 14: 2 marker bytes plus a 12-byte
    // segment. Inverting stops before the last two bytes, so the end marker survives and only the
    // coded data is garbage.
    for (std::size_t i = sos + 14; i + 2 < flipped_scan.size(); ++i) flipped_scan[i] = static_cast<char>(~flipped_scan[i]);
    std::string bad_crc = png;
    // Byte 29 is the first byte of the IHDR CRC.
    bad_crc[29] = static_cast<char>(~bad_crc[29]);

    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;  // a fragment of the error text; null: a whole picture or any reason
    };
    // A null reason accepts any failure or a complete picture; only the two size-limit cases and
    // the CRC case must fail with a given text. wide.png is 2^31 - 1 by 1, and no-idat.png keeps
    // only the signature and IHDR, 33 bytes.
    const Case cases[] = {
        {"dht-overflow.jpg", dht_overflow, nullptr},
        {"dht-too-many.jpg", dht_too_many, nullptr},
        {"huge.jpg", huge_jpeg, "image too large: 20000 x 20000"},
        {"zero-width.jpg", zero_width, nullptr},
        {"flipped-scan.jpg", flipped_scan, nullptr},
        {"half.jpg", jpeg.substr(0, sos + (jpeg.size() - sos) / 2), nullptr},
        {"header-only.jpg", jpeg.substr(0, sos), nullptr},
        {"huge.png", png_with_size(png, 20000, 20000), "image too large: 20000 x 20000"},
        {"wide.png", png_with_size(png, 0x7FFFFFFF, 1), nullptr},
        {"bad-crc.png", bad_crc, "CRC"},
        {"no-idat.png", png.substr(0, 33), nullptr},
    };
    qv_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::write_bytes(dir / c.name, c.bytes);
        auto r = decode_image_file(dir / c.name);
        // A picture that does decode must be consistent: non-zero width and exactly width * height
        // * 4 bytes.
        if (auto* img = std::get_if<DecodedImage>(&r)) {
            EXPECT_EQ(c.reason, nullptr) << "decoded although it should fail";
            EXPECT_GT(img->width, 0u);
            EXPECT_EQ(img->rgba.size(), std::size_t{img->width} * img->height * 4);
        } else {
            const std::string& reason = std::get<std::string>(r);
            EXPECT_FALSE(reason.empty());
            if (c.reason) {
                EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            }
        }
    }
    // The damaged Huffman tables are refused outright.
    for (const std::string* bad : {&dht_overflow, &dht_too_many}) {
        // Unlike the file loop above, which accepts either outcome, the byte API must reject both
        // damaged tables.
        auto r = engine_render::gpu_assets::decode_image_bytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bad->data()), bad->size()));
        EXPECT_TRUE(std::holds_alternative<std::string>(r));
    }
}

TEST(ImageDecode, BytesAreToldApartByTheirSignature) {
    auto bytes = [](const std::string& s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    // Three RGB pixels, red, green and blue. The signature picks PNG, and each pixel gains alpha
    // 255.
    const std::string png = qv_test::encode_png(3, 1, 3, {255, 0, 0, 0, 255, 0, 0, 0, 255});
    auto r = engine_render::gpu_assets::decode_image_bytes(bytes(png));
    ASSERT_TRUE(std::holds_alternative<DecodedImage>(r));
    EXPECT_EQ(std::get<DecodedImage>(r).rgba,
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}));
    // A single-channel 8 x 8 JPEG is told apart the same way; only its width is checked.
    const std::string jpeg = qv_test::encode_jpeg(8, 8, 1, std::vector<std::uint8_t>(64, 128));
    r = engine_render::gpu_assets::decode_image_bytes(bytes(jpeg));
    ASSERT_TRUE(std::holds_alternative<DecodedImage>(r));
    EXPECT_EQ(std::get<DecodedImage>(r).width, 8u);
    // Six bytes matching neither signature give this exact message.
    r = engine_render::gpu_assets::decode_image_bytes(bytes("GIF89a"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "neither a PNG nor a JPEG picture");
}
