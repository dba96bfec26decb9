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
    qv_test::write_bytes(dir / "jpeg-inside.png", jpeg);
    qv_test::write_bytes(dir / "png-inside.jpg", png);
    qv_test::write_bytes(dir / "picture.bmp", png);
    qv_test::write_bytes(dir / "noext", png);
    qv_test::write_bytes(dir / "truncated.png", png.substr(0, 20));
    qv_test::write_bytes(dir / "empty.jpg", "");
    std::filesystem::create_directory(dir / "folder.png");

    struct Case {
        const char* name;
        const char* reason;  // a fragment of the error text
    };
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
