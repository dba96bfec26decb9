#pragma once

// The compilers' budgets applied to a module: what decides how long a
// function takes to compile and how much memory that needs, counted
// without recursion, and why a module is beyond the budgets of
// limits.hpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wabt/ir.h>

namespace engine_plugins::wasm::jit::detail {

struct FunctionMeasure {
    std::uint64_t operators = 0;       // nested ones included
    std::uint64_t depth = 0;           // deepest nesting of blocks, loops and ifs
    std::uint64_t join_edges = 0;      // branches, one per distinct target of a table
    std::uint64_t branch_values = 0;   // values those edges and the ifs' ends carry
    std::uint64_t locals_written = 0;  // distinct locals set anywhere
};
FunctionMeasure measure(const wabt::Module& module, const wabt::Func& func);

struct ModuleMeasure {
    std::vector<FunctionMeasure> functions;  // by function index, imports empty
    std::uint64_t operators = 0;
};
ModuleMeasure measure_module(const wabt::Module& module);

// Why a binary module is beyond the compiler's budgets on its size and
// nesting, found without building anything of it; empty when within them.
std::string over_budget(const std::uint8_t* binary, std::size_t size);
// Why a module is beyond the budgets, or empty when it is within them.
std::string over_budget(const wabt::Module& module, const ModuleMeasure& mm);
// Whether the optimiser takes the function, or every function of the
// module, in bounded time.
bool optimisable(const FunctionMeasure& m);
bool optimisable(const wabt::Module& module, const ModuleMeasure& mm);

}  // namespace engine_plugins::wasm::jit::detail
