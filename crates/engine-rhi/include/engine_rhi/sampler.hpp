/*
 * Holds sampler settings as a descriptor, plus a handle that reports its label and whether it
 * compares or filters. create_bind_group uses those two answers to match a sampler to its layout
 * entry's binding type.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine_rhi/handle.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };

enum class FilterMode : std::uint8_t { Nearest, Linear };

struct SamplerDescriptor {
    std::string label{};
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    // Limits the mip levels sampled to this range; the default 0 to 32 leaves the chain
    // unrestricted.
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    std::optional<CompareFunction> compare{};  // set: a comparison sampler
    std::uint16_t anisotropy_clamp = 1;      // above 1 needs all three filters linear
};

class Sampler : public Handle<detail::SamplerImpl> {
public:
    using Handle::Handle;

    bool is_valid() const;
    std::string_view label() const;
    bool is_comparison() const;
    bool is_filtering() const;
};

}  // namespace engine_rhi
