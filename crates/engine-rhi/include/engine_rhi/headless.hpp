#pragma once

#include <cstdint>
#include <vector>

#include "engine_rhi/gpu.hpp"
#include "engine_rhi/result.hpp"

namespace engine_rhi {

// A GPU context without a window, for tests and tools: the best adapter (a
// software one when `software` is set), a device "engine-device" with
// timestamp queries when offered and the WebGPU default limits.
Result<Gpu> create_headless_gpu(const InstanceDescriptor& instance_desc = {}, bool software = false);

// Copies one layer of mip 0 of a texture with 4-byte texels (RGBA8, BGRA8,
// Depth32Float) back to memory, rows tightly packed; waits for the GPU. The
// texture needs the CopySrc usage. Empty on failure (reported on the error
// channel).
std::vector<std::uint8_t> read_texture(const Device& device, const Queue& queue, const Texture& texture,
                                       std::uint32_t layer = 0);

// Copies a whole buffer (CopySrc usage) back to memory; waits for the GPU.
std::vector<std::uint8_t> read_buffer(const Device& device, const Queue& queue, const Buffer& buffer);

}  // namespace engine_rhi
