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

// One PNG read: the bytes still to read, the message of the error that
// ended it, the picture and its row pointers.
struct PngRead {
    std::span<const std::uint8_t> bytes;
    std::string error;
    DecodedImage out;
    std::vector<png_bytep> rows;
    // A size past the limits, refused: its message is made outside the
    // frame that libpng jumps back into.
    bool refused = false;
    png_uint_32 refused_w = 0, refused_h = 0;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngRead*>(png_get_io_ptr(png));
    if (n > src->bytes.size()) png_error(png, "unexpected end of file");
    std::memcpy(out, src->bytes.data(), n);
    src->bytes = src->bytes.subspan(n);
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    static_cast<PngRead*>(png_get_error_ptr(png))->error = message;
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

// Reads the whole picture into `r.out`. libpng reports errors by a long
// jump back into this frame, so nothing here owns a resource: all of it
// lives in `r`, in the caller's frame.
bool read_png(png_structp png, png_infop info, PngRead& r) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &r, png_read_bytes);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (w == 0 || h == 0 || w > MAX_IMAGE_SIDE || h > MAX_IMAGE_SIDE) {
        r.refused = true;
        r.refused_w = w;
        r.refused_h = h;
        return false;
    }
    // Every layout becomes 8-bit RGBA: palettes, low-bit grey and
    // transparency chunks expanded, grey copied into the three colours, an
    // opaque alpha added where there is none, 16-bit samples scaled (not
    // cut) to 8 bits. No gamma, sRGB or ICC conversion is asked for: the
    // samples come out as the file stores them, as game assets expect.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t{w} * 4) png_error(png, "unexpected row layout");

    r.out.width = w;
    r.out.height = h;
    r.out.rgba.resize(std::size_t{w} * h * 4);
    r.rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) r.rows[y] = r.out.rgba.data() + std::size_t{y} * w * 4;
    png_read_image(png, r.rows.data());
    png_read_end(png, nullptr);
    return true;
}

std::variant<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
    PngRead r;
    r.bytes = bytes;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_fail, png_ignore_warning);
    if (!png) return std::string("out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::string("out of memory");
    }
    const bool ok = read_png(png, info, r);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok && r.refused) return size_refused(r.refused_w, r.refused_h);
    if (!ok) return r.error.empty() ? std::string("PNG decoding failed") : std::move(r.error);
    return std::move(r.out);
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
