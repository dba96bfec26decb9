#pragma once

// What every compiler reads of wabt's module tree the same way, and how
// such a tree is taken apart.

#include <cstdint>
#include <memory>
#include <vector>

#include <wabt/ir.h>

#include "compile_control.hpp"

namespace engine_plugins::wasm::jit::detail {

// The canonical id of each type index, from 1: equal signatures share one.
std::vector<std::uint64_t> canonical_type_ids(const wabt::Module& module);

// Empties every function body without recursion, so that destroying the
// module afterwards takes no stack in proportion to how deep bodies nest.
void dismantle_bodies(wabt::Module& module);

// A module tree taken apart without recursion when it goes: a body may nest
// as deep as validation allows.
struct IrDeleter {
    void operator()(wabt::Module* m) const {
        if (!m) return;
        dismantle_bodies(*m);
        delete m;
    }
};
using IrModule = std::unique_ptr<wabt::Module, IrDeleter>;

// A block's signature, whether written inline or naming a type.
inline const wabt::FuncSignature& block_signature(const wabt::Module& m, const wabt::BlockDeclaration& decl) {
    if (decl.has_func_type) {
        const wabt::FuncType* ft = m.GetFuncType(decl.type_var);
        if (!ft) throw Unsupported("a block type that names no type");
        return ft->sig;
    }
    return decl.sig;
}

}  // namespace engine_plugins::wasm::jit::detail
