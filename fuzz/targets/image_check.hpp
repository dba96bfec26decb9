#pragma once

// Shared by the PNG and JPEG targets: a decoded picture is whole and within
// the size bound; a failure has a reason.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "image_decode.hpp"

namespace qv_fuzz {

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
