#pragma once

// The whole GPU layer.
#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/command_encoder.hpp"
#include "engine_rhi/device.hpp"
#include "engine_rhi/error.hpp"
#include "engine_rhi/gpu.hpp"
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
