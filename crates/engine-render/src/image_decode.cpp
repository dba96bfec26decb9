// The one translation unit of the program that holds stb_image's
// implementation; tinygltf's image loading links against it too.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include "image_decode.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace engine_render::gpu_assets {

namespace {

enum class Format { Png, Jpeg };

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::error_code(errno, std::generic_category()).message();
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        errno = 0;
        std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file.get())) return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
    return bytes;
}

bool has_signature(const std::vector<std::uint8_t>& bytes, Format format) {
    static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr std::uint8_t jpeg[] = {0xff, 0xd8, 0xff};
    auto starts_with = [&](const std::uint8_t* sig, std::size_t n) {
        return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0;
    };
    return format == Format::Png ? starts_with(png, sizeof png) : starts_with(jpeg, sizeof jpeg);
}

}  // namespace

std::variant<DecodedImage, std::string> decode_image_file(const std::filesystem::path& path) {
    std::string ext = lower(path.extension().string());
    Format format;
    if (ext == ".png") {
        format = Format::Png;
    } else if (ext == ".jpg" || ext == ".jpeg") {
        format = Format::Jpeg;
    } else {
        return ext.empty() ? std::string("no file extension names an image format")
                           : "unsupported image format '" + ext + "'";
    }

    auto read = read_file(path);
    if (auto* err = std::get_if<std::string>(&read)) return std::move(*err);
    const auto& bytes = std::get<std::vector<std::uint8_t>>(read);
    if (!has_signature(bytes, format)) return format == Format::Png ? "not a PNG file" : "not a JPEG file";
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string("file too large");

    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return std::string(reason ? reason : "decode failed");
    }
    DecodedImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace engine_render::gpu_assets
