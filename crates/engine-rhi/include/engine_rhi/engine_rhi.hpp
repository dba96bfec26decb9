#pragma once

// The whole GPU layer: a WebGPU-shaped API over Vulkan or OpenGL ES.
//
// Conventions on every back end: normalised device coordinates with y up and
// depth 0..1; framebuffer and texture origin at the top left; devices enforce
// the WebGPU default limits unless asked otherwise. Objects are
// reference-counted handles released once the GPU is done with them.
// Invalid use is reported on the device's error channel (a log line on the
// "engine_rhi" logger naming the object's label, the error callback, the
// error count) and yields an invalid object that later calls accept and
// ignore; nothing ends the process except the fatal start-up messages of
// Gpu::create.
#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/command_encoder.hpp"
#include "engine_rhi/device.hpp"
#include "engine_rhi/error.hpp"
#include "engine_rhi/gpu.hpp"
#include "engine_rhi/headless.hpp"
#include "engine_rhi/instance.hpp"
#include "engine_rhi/query_set.hpp"
#include "engine_rhi/render_pipeline.hpp"
#include "engine_rhi/result.hpp"
#include "engine_rhi/sampler.hpp"
#include "engine_rhi/shader_module.hpp"
#include "engine_rhi/surface.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/types.hpp"
#include "engine_rhi/window.hpp"
