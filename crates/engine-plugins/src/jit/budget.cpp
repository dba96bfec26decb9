/*
 * Measures each defined function of a module against the budgets of limits.hpp in two ways. A
 * streaming pass over the binary counts operators and nesting while wabt reads it, before any tree
 * is built. A walk of the built tree also counts branch edges, the values those branches carry and
 * the locals written. The tree measures feed over_budget, which names the first budget passed, and
 * optimisable, which decides whether the optimiser takes the functions. ModuleMeasure keeps one
 * entry per function index with imports left at zero, so every module-level loop starts at
 * num_func_imports.
 */
#include "budget.hpp"

#include <algorithm>

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/cast.h>

#include "limits.hpp"
#include "module_ir.hpp"
#include "../wabt_types.hpp"

namespace engine_plugins::wasm::jit::detail {

using wabt::ExprType;

// Walks the body with an explicit stack of open constructs instead of recursion, so deep nesting
// costs heap rather than machine stack. The function body's entry sits at the bottom, so branch
// depth d names open[size-1-d], and the walk ends when that entry is popped.
FunctionMeasure measure(const wabt::Module& module, const wabt::Func& func) {
    FunctionMeasure m;
    // One entry per open construct, with what a branch to its label carries;
    // an if's else-arm takes the place of its then-arm when that ends.
    struct Open {
        const wabt::ExprList* list;
        wabt::ExprList::const_iterator it;
        std::uint64_t arity;
        const wabt::ExprList* else_arm;
    };
    std::vector<Open> open;
    // The body's own label carries the function's results, so a branch to the outermost depth
    // counts them like a return.
    open.push_back(Open{&func.exprs, func.exprs.begin(), func.decl.sig.result_types.size(), nullptr});
    // One flag per parameter and local, so a local set many times counts once in locals_written.
    std::vector<bool> written(func.GetNumParamsAndLocals(), false);
    auto branch = [&](wabt::Index depth) {
        // A depth past every open label names nothing and adds no edge.
        if (depth >= open.size()) return;
        ++m.join_edges;
        m.branch_values += open[open.size() - 1 - depth].arity;
    };
    while (!open.empty()) {
        Open& o = open.back();
        // An exhausted list either swaps the pending else-arm into the same entry, keeping its
        // arity and depth, or closes the construct.
        if (o.it == o.list->end()) {
            if (o.else_arm) {
                o.list = o.else_arm;
                o.it = o.else_arm->begin();
                o.else_arm = nullptr;
            } else {
                open.pop_back();
            }
            continue;
        }
        // The iterator is advanced before any push_back, which may move the vector and leave o
        // dangling.
        const wabt::Expr& e = *o.it++;
        ++m.operators;
        switch (e.type()) {
            case ExprType::Block:
            case ExprType::Loop: {
                const bool loop = e.type() == ExprType::Loop;
                const wabt::Block& b =
                    loop ? wabt::cast<wabt::LoopExpr>(&e)->block : wabt::cast<wabt::BlockExpr>(&e)->block;
                const wabt::FuncSignature& sig = block_signature(module, b.decl);
                // A branch to a loop goes back to its start and carries its parameters, while one
                // to a block goes to its end and carries its results. For example, a loop taking
                // one i32 and yielding two values gets arity 1.
                open.push_back(Open{&b.exprs, b.exprs.begin(),
                                    loop ? sig.param_types.size() : sig.result_types.size(), nullptr});
                break;
            }
            case ExprType::If: {
                const auto* i = wabt::cast<wabt::IfExpr>(&e);
                const wabt::FuncSignature& sig = block_signature(module, i->true_.decl);
                open.push_back(Open{&i->true_.exprs, i->true_.exprs.begin(), sig.result_types.size(), &i->false_});
                // Both arms end in the if's end; without an else-arm the
                // parameters pass through it.
                m.branch_values += 2 * sig.result_types.size();
                break;
            }
            case ExprType::Br: branch(wabt::cast<wabt::BrExpr>(&e)->var.index()); break;
            case ExprType::BrIf: branch(wabt::cast<wabt::BrIfExpr>(&e)->var.index()); break;
            case ExprType::BrTable: {
                const auto* t = wabt::cast<wabt::BrTableExpr>(&e);
                // Targets are sorted and deduplicated so each distinct label makes one edge:
                // targets 0, 1, 0 with default 1 give the two edges 0 and 1.
                std::vector<wabt::Index> targets{t->default_target.index()};
                for (const auto& v : t->targets) targets.push_back(v.index());
                std::sort(targets.begin(), targets.end());
                targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
                for (wabt::Index d : targets) branch(d);
                break;
            }
            case ExprType::LocalSet:
            case ExprType::LocalTee: {
                const wabt::Index i = e.type() == ExprType::LocalSet ? wabt::cast<wabt::LocalSetExpr>(&e)->var.index()
                                                                     : wabt::cast<wabt::LocalTeeExpr>(&e)->var.index();
                // An index past the parameters and locals is skipped, not counted.
                if (i < written.size() && !written[i]) {
                    written[i] = true;
                    ++m.locals_written;
                }
                break;
            }
            default: break;
        }
        // After a push, the entries above the body's own give the nesting depth: a block inside a
        // loop inside the body leaves three entries, depth 2.
        if (e.type() == ExprType::Block || e.type() == ExprType::Loop || e.type() == ExprType::If) {
            m.depth = std::max<std::uint64_t>(m.depth, open.size() - 1);
        }
    }
    return m;
}

// Sized to every function index so it lines up with module.funcs. Each defined function adds one
// to the module total beyond its own operators.
ModuleMeasure measure_module(const wabt::Module& module) {
    ModuleMeasure mm;
    mm.functions.resize(module.funcs.size());
    for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
        mm.functions[i] = measure(module, *module.funcs[i]);
        mm.operators += mm.functions[i].operators + 1;
    }
    return mm;
}

// Needs mm from measure_module on this same module. Functions are checked in index order, and
// within one, depth, then operators, then branch values; the first budget passed is returned. The
// module total is checked only after every function is within its own budgets.
std::string over_budget(const wabt::Module& module, const ModuleMeasure& mm) {
    auto past = [](std::size_t func, const std::string& what, std::uint64_t limit) {
        return "function " + std::to_string(func) + " " + what + ", more than the compiler's limit of " +
               std::to_string(limit);
    };
    for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
        const FunctionMeasure& m = mm.functions[i];
        if (m.depth > kMaxNesting) return past(i, "nests blocks " + std::to_string(m.depth) + " deep", kMaxNesting);
        if (m.operators > kMaxFunctionOperators) {
            return past(i, "has " + std::to_string(m.operators) + " operators", kMaxFunctionOperators);
        }
        if (m.branch_values > kMaxBranchValues) {
            return past(i, "carries " + std::to_string(m.branch_values) + " values by branches", kMaxBranchValues);
        }
    }
    if (mm.operators > kMaxModuleOperators) {
        return "the module has " + std::to_string(mm.operators) + " operators, more than the compiler's limit of " +
               std::to_string(kMaxModuleOperators);
    }
    return {};
}

bool optimisable(const FunctionMeasure& m) {
    // The second bound is on the product of join edges and distinct locals written: 100 branches
    // with 50 locals written give 5000, compared with kMaxOptimisedPhiWork.
    return m.operators <= kMaxOptimisedFunctionOperators && m.join_edges * m.locals_written <= kMaxOptimisedPhiWork;
}

// False at the first defined function that fails; a module with no defined functions passes.
bool optimisable(const wabt::Module& module, const ModuleMeasure& mm) {
    for (std::size_t i = module.num_func_imports; i < module.funcs.size(); ++i) {
        if (!optimisable(mm.functions[i])) return false;
    }
    return true;
}

namespace {

// What the budgets need, read from the binary before any tree of it is
// built: the tree takes about a hundred bytes an operator, and a body
// nested a million deep would be taken apart one level at a time.
class BudgetReader final : public wabt::BinaryReaderNop {
public:
    // The first budget passed; it stays empty when reading reaches the end or stops on a malformed
    // module.
    std::string over;

    // A module this reader stops on, or that is malformed, is reported by
    // the caller; wabt must not print anything of its own.
    bool OnError(const wabt::Error&) override { return true; }

    // Per-function counts restart with each body, while total_ runs across the whole module.
    wabt::Result BeginFunctionBody(wabt::Index index, wabt::Offset) override {
        func_ = index;
        ops_ = depth_ = 0;
        return wabt::Result::Ok;
    }
    wabt::Result OnOpcode(wabt::Opcode op) override {
        // End and Else close or split constructs rather than add operators, so they are not
        // counted.
        if (op == wabt::Opcode::End || op == wabt::Opcode::Else) return wabt::Result::Ok;
        ++ops_;
        ++total_;
        // Try opens a construct too, so it counts towards nesting like block, loop and if.
        if (op == wabt::Opcode::Block || op == wabt::Opcode::Loop || op == wabt::Opcode::If ||
            op == wabt::Opcode::Try) {
            if (++depth_ > kMaxNesting) {
                return stop("function " + std::to_string(func_) + " nests blocks deeper than the compiler's limit of " +
                            std::to_string(kMaxNesting));
            }
        }
        if (ops_ > kMaxFunctionOperators) {
            return stop("function " + std::to_string(func_) + " has more operators than the compiler's limit of " +
                        std::to_string(kMaxFunctionOperators));
        }
        if (total_ > kMaxModuleOperators) {
            return stop("the module has more operators than the compiler's limit of " +
                        std::to_string(kMaxModuleOperators));
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnEndExpr() override {
        // An end met with nothing counted open leaves depth_ at zero instead of wrapping the
        // unsigned count.
        if (depth_ > 0) --depth_;
        return wabt::Result::Ok;
    }

private:
    // Returning Error makes wabt stop reading, so the reason kept is the first one met.
    wabt::Result stop(std::string why) {
        over = std::move(why);
        return wabt::Result::Error;
    }
    wabt::Index func_ = 0;
    std::uint64_t ops_ = 0, depth_ = 0, total_ = 0;
};

}  // namespace

std::string over_budget(const std::uint8_t* binary, std::size_t size) {
    BudgetReader reader;
    // Reads with the engine's features, no log stream and no debug names, stopping at the first
    // error.
    wabt::ReadBinaryOptions options(wasm::detail::engine_features(), nullptr, false, true, false);
    // ReadBinary's own result is dropped; only the reason the reader kept is returned.
    wabt::ReadBinary(binary, size, &reader, options);
    return reader.over;
}

}  // namespace engine_plugins::wasm::jit::detail
