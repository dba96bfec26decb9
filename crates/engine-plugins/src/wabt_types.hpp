// What both engines behind the runtime seam read from wabt the same way:
// the features modules load with, and the value types of signatures.
// Included only by the files that include wabt (compiled as C++17).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <wabt/feature.h>
#include <wabt/type.h>

#include "engine_plugins/wasm.hpp"

namespace engine_plugins::wasm::detail {

inline wabt::Features engine_features() {
    wabt::Features f;
    // Modules with a shared memory must load; such a memory then counts as none.
    f.enable_threads();
    return f;
}

inline ValType from_wabt(wabt::Type t) {
    switch (static_cast<wabt::Type::Enum>(t)) {
        case wabt::Type::I32: return ValType::I32;
        case wabt::Type::I64: return ValType::I64;
        case wabt::Type::F32: return ValType::F32;
        case wabt::Type::F64: return ValType::F64;
        case wabt::Type::V128: return ValType::V128;
        case wabt::Type::FuncRef: return ValType::FuncRef;
        case wabt::Type::ExternRef: return ValType::ExternRef;
        default: return ValType::Other;
    }
}

inline FuncType from_wabt(const std::vector<wabt::Type>& params, const std::vector<wabt::Type>& results) {
    FuncType out;
    for (auto t : params) out.params.push_back(from_wabt(t));
    for (auto t : results) out.results.push_back(from_wabt(t));
    return out;
}

// What code can have changed in an interpreter instance, for carrying a
// running instance over to compiled code between two calls.
struct InstanceState {
    // Memory 0, exported or not.
    std::optional<MemoryView> memory;
    // Every global's bits in index order (f32 in the low half).
    std::vector<std::uint64_t> globals;
    // Per data segment: dropped (or active, hence dropped at instantiation).
    std::vector<bool> data_dropped;
};
InstanceState instance_state(const Store& store);

}  // namespace engine_plugins::wasm::detail
