#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace engine_render::gpu_assets {

// A decoded picture as 8-bit RGBA, first row first.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Reads and decodes a PNG or JPEG file. The format comes from the file-name
// extension (.png, .jpg, .jpeg, any case), not from the content: a file whose
// content is of the other format fails. Any channel layout and depth comes
// out as 8-bit RGBA. On failure, the reason as text.
std::variant<DecodedImage, std::string> decode_image_file(const std::filesystem::path& path);

// Decodes PNG or JPEG bytes, the format told by the signature (images inside
// glTF files have no extension of their own).
std::variant<DecodedImage, std::string> decode_image_bytes(std::span<const std::uint8_t> bytes);

// Pictures with a side longer than this are refused before anything is
// allocated: a few header bytes could otherwise ask for gigabytes.
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;

}  // namespace engine_render::gpu_assets
