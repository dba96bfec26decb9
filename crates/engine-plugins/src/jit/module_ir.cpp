/*
 * Gives every compiler a canonical id for each type index and empties function bodies without
 * recursion. Equal function signatures share the id of their first type index; other types keep
 * their own. dismantle_bodies moves nested expression lists onto a stack of its own, so destroying
 * a deep body never recurses.
 */
#include "module_ir.hpp"

#include <map>
#include <utility>

#include <wabt/cast.h>

namespace engine_plugins::wasm::jit::detail {

using wabt::ExprType;

// Example: types (i32)->(), (i64)->(), (i32)->() get ids 1, 2, 1.
std::vector<std::uint64_t> canonical_type_ids(const wabt::Module& m) {
    // Keyed by the signature's types, so that many types take linear time.
    std::map<std::pair<std::vector<wabt::Type>, std::vector<wabt::Type>>, std::uint64_t> seen;
    std::vector<std::uint64_t> ids;
    ids.reserve(m.types.size());
    for (std::size_t i = 0; i < m.types.size(); ++i) {
        std::uint64_t id = i + 1;
        if (const auto* fi = wabt::dyn_cast<wabt::FuncType>(m.types[i])) {
            // emplace keeps an existing entry, so a repeated signature takes the id stored when it
            // was first seen.
            id = seen.emplace(std::make_pair(fi->sig.param_types, fi->sig.result_types), id).first->second;
        }
        ids.push_back(id);
    }
    return ids;
}

void dismantle_bodies(wabt::Module& module) {
    std::vector<wabt::ExprList> lists;
    auto take = [&](wabt::ExprList& l) {
        // Empty lists are skipped so the stack holds only lists that need taking apart.
        if (!l.empty()) lists.push_back(std::move(l));
    };
    for (wabt::Func* f : module.funcs) {
        take(f->exprs);
        // Drained once per function, so the stack holds the nested lists of one body at a time.
        while (!lists.empty()) {
            wabt::ExprList l = std::move(lists.back());
            lists.pop_back();
            for (wabt::Expr& e : l) {
                switch (e.type()) {
                    case ExprType::Block: take(wabt::cast<wabt::BlockExpr>(&e)->block.exprs); break;
                    case ExprType::Loop: take(wabt::cast<wabt::LoopExpr>(&e)->block.exprs); break;
                    case ExprType::If: {
                        auto* i = wabt::cast<wabt::IfExpr>(&e);
                        take(i->true_.exprs);
                        // An if's else-arm is a plain expression list, unlike its then-arm's
                        // block.
                        take(i->false_);
                        break;
                    }
                    case ExprType::Try: {
                        auto* t = wabt::cast<wabt::TryExpr>(&e);
                        take(t->block.exprs);
                        for (auto& c : t->catches) take(c.exprs);
                        break;
                    }
                    default: break;
                }
            }
            // `l` goes here, every expression in it without children.
        }
    }
}

}  // namespace engine_plugins::wasm::jit::detail
