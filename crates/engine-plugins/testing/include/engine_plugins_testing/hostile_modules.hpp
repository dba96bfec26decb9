#pragma once

// Modules shaped to make a reader or a compiler work hard, within every
// budget the runtime admits unless said otherwise.

#include <cstdint>
#include <vector>

#include "engine_plugins_testing/wasm_builder.hpp"

namespace qv_test {

// `update` calls a function of `tables` br_tables of `targets` targets each
// inside `blocks` nested blocks, every table behind an if so that all are
// reached, its targets spanning the depths in turn: wabt's reader takes a
// step per label to each target, LLVM's optimiser minutes for ten of
// 9,990 targets in 9,990 blocks. With `trap_later`, every update after the
// first traps. `hotter` says which of the two runs hotter on the baseline's
// code, and so is optimised first: the deep function (called twice an
// update), `update` (a loop of a hundred turns before its call), or neither.
enum class Hotter { Neither, Deep, Update };
inline std::vector<std::uint8_t> deep_tables(std::uint32_t blocks, std::uint32_t tables, std::uint32_t targets,
                                             bool trap_later = false, Hotter hotter = Hotter::Neither) {
    namespace wb = wasm_bin;
    wb::Module m;
    m.memory = true;
    m.memory_pages = 1;
    m.types = {{{wb::I32}, {}}, {{}, {}}};
    wb::Func inner{0, 0, {}};
    for (std::uint32_t i = 0; i < blocks; ++i) wb::block_void(inner.body);
    for (std::uint32_t t = 0; t < tables; ++t) {
        // if (arg == t) br_table ...
        wb::local_get(inner.body, 0);
        wb::i32_const(inner.body, static_cast<std::int32_t>(t));
        inner.body.insert(inner.body.end(), {0x46, 0x04, 0x40});  // i32.eq; if
        wb::local_get(inner.body, 0);
        inner.body.push_back(0x0E);  // br_table
        wb::uleb(inner.body, targets);
        for (std::uint32_t k = 0; k < targets; ++k) wb::uleb(inner.body, k % blocks + 1);
        wb::uleb(inner.body, 0);
        wb::end(inner.body);
    }
    for (std::uint32_t i = 0; i < blocks; ++i) wb::end(inner.body);
    wb::Func update{1, 0, {}};
    if (trap_later) {
        // if (mem[0]) unreachable; mem[0] = 1
        wb::i32_const(update.body, 0);
        update.body.insert(update.body.end(), {0x28, 0x02, 0x00});        // i32.load
        update.body.insert(update.body.end(), {0x04, 0x40, 0x00, 0x0B});  // if unreachable end
        wb::i32_const(update.body, 0);
        wb::i32_const(update.body, 1);
        update.body.insert(update.body.end(), {0x36, 0x02, 0x00});  // i32.store
    }
    if (hotter == Hotter::Update) {
        // loop: local0 += 1; br_if (local0 < 100)
        update.i32_locals = 1;
        wb::loop_void(update.body);
        wb::local_get(update.body, 0);
        wb::i32_const(update.body, 1);
        update.body.push_back(0x6A);  // i32.add
        wb::local_set(update.body, 0);
        wb::local_get(update.body, 0);
        wb::i32_const(update.body, 100);
        update.body.insert(update.body.end(), {0x49, 0x0D, 0x00});  // i32.lt_u; br_if 0
        wb::end(update.body);
    }
    for (int call = 0; call < (hotter == Hotter::Deep ? 2 : 1); ++call) {
        wb::i32_const(update.body, 0);
        update.body.push_back(0x10);  // call 0
        wb::uleb(update.body, 0);
    }
    m.funcs = {inner, update};
    m.exports.emplace_back("update", 1);
    return m.encode();
}

}  // namespace qv_test
