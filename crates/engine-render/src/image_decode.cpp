// PNG through libpng and JPEG through libjpeg-turbo, both kept and fuzzed
// upstream; every picture comes out as 8-bit RGBA, first row first.

#include "image_decode.hpp"

#include <png.h>
#include <turbojpeg.h>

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

bool has_signature(std::span<const std::uint8_t> bytes, Format format) {
    static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr std::uint8_t jpeg[] = {0xff, 0xd8, 0xff};
    auto starts_with = [&](const std::uint8_t* sig, std::size_t n) {
        return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0;
    };
    return format == Format::Png ? starts_with(png, sizeof png) : starts_with(jpeg, sizeof jpeg);
}

std::string size_refused(std::uint32_t w, std::uint32_t h) {
    return "image too large: " + std::to_string(w) + " x " + std::to_string(h) + " (at most " +
           std::to_string(MAX_IMAGE_SIDE) + " per side)";
}

std::variant<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        std::string reason = image.message;
        png_image_free(&image);
        return reason;
    }
    if (image.width == 0 || image.height == 0 || image.width > MAX_IMAGE_SIDE || image.height > MAX_IMAGE_SIDE) {
        png_image_free(&image);
        return size_refused(image.width, image.height);
    }
    // Any bit depth, palette, grey or alpha layout, converted by libpng.
    image.format = PNG_FORMAT_RGBA;
    // 16-bit samples without gamma information are taken as sRGB, like
    // 8-bit ones, and scaled down rather than converted from linear light.
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    DecodedImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string reason = image.message;
        png_image_free(&image);
        return reason;
    }
    png_image_free(&image);
    return out;
}

std::variant<DecodedImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
    if (!tj) return std::string(tjGetErrorStr2(nullptr));
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsampling,
                            &colorspace) != 0) {
        return std::string(tjGetErrorStr2(tj.get()));
    }
    if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > MAX_IMAGE_SIDE ||
        static_cast<std::uint32_t>(h) > MAX_IMAGE_SIDE) {
        return size_refused(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.rgba.data(), w, 0, h,
                      TJPF_RGBA, 0) != 0) {
        // A warning (a truncated or slightly damaged stream) still fills the
        // whole picture; only an error means there is none.
        if (tjGetErrorCode(tj.get()) != TJERR_WARNING) return std::string(tjGetErrorStr2(tj.get()));
    }
    return out;
}

}  // namespace

std::variant<DecodedImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string("file too large");
    if (has_signature(bytes, Format::Png)) return decode_png(bytes);
    if (has_signature(bytes, Format::Jpeg)) return decode_jpeg(bytes);
    return std::string("neither a PNG nor a JPEG picture");
}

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
    return format == Format::Png ? decode_png(bytes) : decode_jpeg(bytes);
}

}  // namespace engine_render::gpu_assets
