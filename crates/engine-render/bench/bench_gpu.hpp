#pragma once

// The renderer benchmarks' GPU: the software adapter (lavapipe through
// Vulkan, or llvmpipe through OpenGL ES), without a window.

#include "engine_rhi/engine_rhi.hpp"

namespace render_bench {

// A device "bench-device" on the back end (Vulkan first when both are
// allowed) with those of `features` the adapter offers; a Gpu without a
// device when none can be had.
inline engine_rhi::Gpu make_bench_gpu(engine_rhi::Features features = engine_rhi::Features::None,
                                      engine_rhi::Backends backends = engine_rhi::Backends::All) {
    engine_rhi::Gpu out;
    auto inst = engine_rhi::Instance::create({.backends = backends});
    if (!inst) return out;
    auto adapter = inst->request_adapter({.force_fallback_adapter = true});
    if (!adapter) return out;
    auto dq = adapter->request_device({.label = "bench-device", .required_features = adapter->features() & features});
    if (!dq) return out;
    out.instance = *inst;
    out.adapter = *adapter;
    out.device = dq->device;
    out.queue = dq->queue;
    return out;
}

// One device per benchmark program, made on first use.
inline engine_rhi::Gpu& bench_gpu() {
    static engine_rhi::Gpu g = make_bench_gpu();
    return g;
}

}  // namespace render_bench
