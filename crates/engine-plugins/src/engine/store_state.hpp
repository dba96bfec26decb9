#pragma once

// What the runtime's helpers called from compiled code need of one
// instance, beside the context its code reads.

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_plugins/wasm.hpp"
#include "../jit/context.hpp"

namespace engine_plugins::wasm::jit::detail {

struct DataSegment {
    std::vector<std::uint8_t> bytes;
    bool dropped = false;
};

struct StoreState {
    JitContext ctx{};
    void* data = nullptr;
    bool metered = false;
    std::uint64_t max_pages = 0;
    bool has_memory = false;
    bool memory_exported = false;
    std::vector<const HostFuncDef*> hosts;
    std::vector<DataSegment> data_segments;
    std::jmp_buf jmp;
    // The reason of the last failed run.
    std::string message;
    bool out_of_fuel = false;
    std::optional<std::string> resource_failure;

    std::optional<MemoryView> memory_view() const {
        if (!memory_exported) return std::nullopt;
        return MemoryView{ctx.mem, ctx.mem_size};
    }
};

}  // namespace engine_plugins::wasm::jit::detail
