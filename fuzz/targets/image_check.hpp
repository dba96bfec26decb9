#pragma once

// Shared by the PNG and JPEG targets: the input behind the format's
// signature; a decoded picture is whole and within the size bound; a failure
// has a reason.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "image_decode.hpp"

namespace qv_fuzz {

// The input with `signature` in front, unless it already starts with it, so
// that every mutation reaches the decoder.
inline std::vector<std::uint8_t> with_signature(std::span<const std::uint8_t> signature, const std::uint8_t* data,
                                                std::size_t size) {
    if (size >= signature.size() && std::memcmp(data, signature.data(), signature.size()) == 0)
        return {data, data + size};
    std::vector<std::uint8_t> bytes(signature.begin(), signature.end());
    bytes.insert(bytes.end(), data, data + size);
    return bytes;
}

inline void check_decode(std::span<const std::uint8_t> bytes) {
    using namespace engine_render::gpu_assets;
    auto r = decode_image_bytes(bytes);
    if (auto* img = std::get_if<DecodedImage>(&r)) {
        if (img->width == 0 || img->height == 0 || img->width > MAX_IMAGE_SIDE || img->height > MAX_IMAGE_SIDE ||
            img->rgba.size() != std::size_t{img->width} * img->height * 4) {
            std::abort();
        }
    } else if (std::get<std::string>(r).empty()) {
        std::abort();
    }
}

}  // namespace qv_fuzz
