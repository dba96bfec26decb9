// The WebAssembly engine behind engine_plugins::wasm, built on wabt's
// interpreter. This is the only file that includes wabt; it is compiled as
// C++17 because wabt's headers do not compile as C++20.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <exception>
#include <utility>

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "engine_plugins/wasm.hpp"
#include "wabt_types.hpp"

namespace wi = wabt::interp;

// ---------------------------------------------------------------------------
// Metered calls need private members of wabt::interp::Thread and Istream.
//
// wabt 1.0.32 runs an export only to completion (Func::Call ends in an
// unbounded Thread::Run), and its bounded Thread::Run(n) continues a call that
// something else has set up, without telling how much of n it used. Setting up
// a call (PushValues, PushCall) and taking one step (StepInternal) are private,
// and so are the stacks and the instruction stream that tell what the next
// step costs (frames_, values_, Istream::data_).
// An explicit template instantiation may name private members, so the templates
// below hand out pointers to exactly those members and nothing else. This ties
// the file to wabt's Thread of this version: when wabt changes these members
// the build fails here, and only here.
namespace {

template <typename Tag, typename Tag::type Member>
struct ExposeMember {
    friend typename Tag::type exposed(Tag) { return Member; }
};

struct PushValuesTag {
    using type = void (wi::Thread::*)(const wi::ValueTypes&, const wi::Values&);
    friend type exposed(PushValuesTag);
};
struct PopValuesTag {
    using type = void (wi::Thread::*)(const wi::ValueTypes&, wi::Values*);
    friend type exposed(PopValuesTag);
};
struct PushCallTag {
    using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
    friend type exposed(PushCallTag);
};
struct StepTag {
    using type = wi::RunResult (wi::Thread::*)(wi::Trap::Ptr*);
    friend type exposed(StepTag);
};
// Read between steps, to charge the next instruction and bound the stacks.
struct FramesTag {
    using type = std::vector<wi::Frame> wi::Thread::*;
    friend type exposed(FramesTag);
};
struct ValuesTag {
    using type = std::vector<wi::Value> wi::Thread::*;
    friend type exposed(ValuesTag);
};
struct CodeTag {
    using type = wi::Buffer wi::Istream::*;
    friend type exposed(CodeTag);
};

// In the templates' own namespace, where an explicit instantiation belongs.
template struct ExposeMember<PushValuesTag, &wi::Thread::PushValues>;
template struct ExposeMember<PopValuesTag, &wi::Thread::PopValues>;
template struct ExposeMember<PushCallTag, &wi::Thread::PushCall>;
template struct ExposeMember<StepTag, &wi::Thread::StepInternal>;
template struct ExposeMember<FramesTag, &wi::Thread::frames_>;
template struct ExposeMember<ValuesTag, &wi::Thread::values_>;
template struct ExposeMember<CodeTag, &wi::Istream::data_>;

}  // namespace

// ---------------------------------------------------------------------------

namespace engine_plugins::wasm {

namespace {

using engine_plugins::wasm::detail::engine_features;
using engine_plugins::wasm::detail::from_wabt;

FuncType from_wabt(const wi::FuncType& ft) { return from_wabt(ft.params, ft.results); }

// One line: wabt reports each error on its own line.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            out += "; ";
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_errors(const wabt::Errors& errors, wabt::Location::Type type) {
    std::string text = one_line(wabt::FormatErrorsToString(errors, type));
    return text.empty() ? std::string("invalid module") : text;
}

// wabt's text parser, validator and writer recurse once per nesting level, so
// a deeply nested text module would overflow the stack. Real modules nest a
// few dozen levels; refuse anything deeper than this before wabt sees it.
constexpr int kMaxTextNesting = 1000;

// Counts what reading the module's br_tables will cost, without building
// anything; wabt's own error messages stay out of standard error (the read
// that follows reports them).
class TableReach final : public wabt::BinaryReaderNop {
public:
    std::uint64_t steps = 0;
    bool OnError(const wabt::Error&) override { return true; }
    wabt::Result OnBrTableExpr(wabt::Index num_targets, wabt::Index* target_depths,
                               wabt::Index default_target_depth) override {
        steps += std::uint64_t{default_target_depth} + 1;
        for (wabt::Index i = 0; i < num_targets; ++i) steps += std::uint64_t{target_depths[i]} + 1;
        return wabt::Result::Ok;
    }
};

// Why reading the binary module would take time beyond its size; empty when it would not.
std::string beyond_read_budget(const std::uint8_t* bytes, std::size_t size, const wabt::ReadBinaryOptions& options) {
    TableReach reach;
    wabt::ReadBinary(bytes, size, &reach, options);
    const std::uint64_t limit = MAX_TABLE_REACH_BASE + MAX_TABLE_REACH_PER_BYTE * size;
    if (reach.steps <= limit) return {};
    return "its br_table targets reach " + std::to_string(reach.steps) + " labels in all, more than the limit of " +
           std::to_string(limit) + " for a module of its size";
}

bool is_id_char(unsigned char c) {
    return c > ' ' && c < 0x7F && c != '(' && c != ')' && c != '"' && c != ';';
}

// The deepest nesting of parentheses plus flat block instructions (block,
// loop, if, try ... end), skipping strings and comments.
int text_nesting_depth(const std::uint8_t* p, std::size_t n) {
    int parens = 0, blocks = 0, deepest = 0;
    bool after_open = false;
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c == '"') {
            for (++i; i < n && p[i] != '"'; ++i) {
                if (p[i] == '\\') ++i;
            }
            ++i;
            after_open = false;
        } else if (c == ';' && i + 1 < n && p[i + 1] == ';') {
            while (i < n && p[i] != '\n') ++i;
        } else if (c == '(' && i + 1 < n && p[i + 1] == ';') {
            int comment = 1;
            for (i += 2; i < n && comment > 0; ++i) {
                if (p[i] == '(' && i + 1 < n && p[i + 1] == ';') {
                    ++comment;
                    ++i;
                } else if (p[i] == ';' && i + 1 < n && p[i + 1] == ')') {
                    --comment;
                    ++i;
                }
            }
        } else if (c == '(') {
            ++parens;
            after_open = true;
            ++i;
        } else if (c == ')') {
            parens = std::max(parens - 1, 0);
            after_open = false;
            ++i;
        } else if (is_id_char(c)) {
            std::size_t j = i;
            while (j < n && is_id_char(p[j])) ++j;
            const std::string_view word(reinterpret_cast<const char*>(p + i), j - i);
            // A folded "(block ...)" is counted by its parenthesis.
            if (!after_open && (word == "block" || word == "loop" || word == "if" || word == "try")) ++blocks;
            if (word == "end") blocks = std::max(blocks - 1, 0);
            after_open = false;
            i = j;
        } else {
            ++i;
        }
        deepest = std::max(deepest, parens + blocks);
    }
    return deepest;
}

// ---------------------------------------------------------------------------
// Fuel. wabt's instruction stream is not the module's operator list: blocks,
// loops and nops leave nothing in it, and it adds helper instructions of its
// own (drop_keep, catch_drop). The cost of each stream instruction is chosen
// so that a run costs exactly what fuel_costs.hpp gives per operator:
// br_if is br_unless plus, when taken, a br; br_table is br_table plus the br
// of the chosen entry; else is the br over the else-arm; a function's end is
// its return; the declared locals are its alloca; drop and wabt's helper
// instructions are free.

using O = wabt::Opcode;

// Marks the instructions whose cost depends on their operands.
constexpr std::uint8_t kOperandCost = 0xFF;

struct CostTable {
    std::uint8_t cost[O::Invalid];

    CostTable() {
        for (auto& c : cost) c = static_cast<std::uint8_t>(FUEL_PER_OPERATOR);
        // wabt also emits drop where a branch or a function's end leaves one
        // value behind; the operator is free so that both cost the same.
        for (O::Enum free : {O::Nop, O::Drop, O::InterpDropKeep, O::InterpCatchDrop,
                             O::InterpAdjustFrameForReturnCall}) {
            cost[free] = 0;
        }
        for (O::Enum op : {O::InterpAlloca, O::MemoryFill, O::MemoryCopy, O::MemoryInit, O::MemoryGrow, O::TableFill,
                           O::TableCopy, O::TableInit, O::TableGrow, O::Call, O::CallIndirect, O::InterpCallImport,
                           O::ReturnCall, O::ReturnCallIndirect}) {
            cost[op] = kOperandCost;
        }
    }
};

const CostTable kCosts;

// The top of the value stack as the u32 count a bulk instruction works on.
std::uint64_t top_u32(const std::vector<wi::Value>& values) {
    return values.empty() ? 0 : values.back().Get<wi::u32>();
}

enum class Verdict { Run, StackExhausted };

// The cost of an instruction marked kOperandCost, and whether it may run.
Verdict operand_cost(O::Enum op, const std::uint8_t* at, const std::vector<wi::Value>& values,
                     std::size_t frames, std::uint64_t* cost) {
    switch (op) {
        case O::InterpAlloca: {
            wi::u32 n;
            std::memcpy(&n, at + sizeof(wi::Istream::SerializedOpcode), sizeof n);
            if (values.size() + n > MAX_VALUE_STACK) return Verdict::StackExhausted;
            *cost = fuel_for_locals(n);
            return Verdict::Run;
        }
        case O::Call:
        case O::CallIndirect:
            // Between calls a frame adds at most its own operands, which its
            // code size bounds; checking here bounds the whole stack.
            if (frames >= MAX_CALL_DEPTH || values.size() > MAX_VALUE_STACK) return Verdict::StackExhausted;
            *cost = FUEL_PER_OPERATOR;
            return Verdict::Run;
        case O::MemoryFill:
        case O::MemoryCopy:
        case O::MemoryInit:
            *cost = FUEL_PER_OPERATOR + fuel_for_bytes(top_u32(values));
            return Verdict::Run;
        case O::MemoryGrow:
            *cost = FUEL_PER_OPERATOR + std::min(top_u32(values), MAX_MEMORY_PAGES) * (WASM_PAGE_BYTES / BYTES_PER_FUEL);
            return Verdict::Run;
        case O::TableFill:
        case O::TableCopy:
        case O::TableInit:
            *cost = FUEL_PER_OPERATOR + top_u32(values);
            return Verdict::Run;
        case O::TableGrow:
            *cost = FUEL_PER_OPERATOR + std::min(top_u32(values), MAX_TABLE_ELEMENTS);
            return Verdict::Run;
        default:
            *cost = FUEL_PER_OPERATOR;
            return Verdict::Run;
    }
}

// Checks the declared sizes against the store's limits and lowers every
// maximum to the limit, so that wabt itself refuses a grow past it.
Error apply_limits(wi::ModuleDesc& desc) {
    if (desc.memories.size() > MAX_MEMORIES) {
        return "resource limit: the module declares " + std::to_string(desc.memories.size()) +
               " memories, more than the limit of " + std::to_string(MAX_MEMORIES);
    }
    if (desc.tables.size() > MAX_TABLES) {
        return "resource limit: the module declares " + std::to_string(desc.tables.size()) +
               " tables, more than the limit of " + std::to_string(MAX_TABLES);
    }
    for (auto& m : desc.memories) {
        wabt::Limits& l = m.type.limits;
        if (l.initial > MAX_MEMORY_PAGES) {
            return "resource limit: the memory declares " + std::to_string(l.initial) +
                   " pages, more than the limit of " + std::to_string(MAX_MEMORY_PAGES) + " pages (1 GiB)";
        }
        if (!l.has_max || l.max > MAX_MEMORY_PAGES) {
            l.has_max = true;
            l.max = MAX_MEMORY_PAGES;
        }
    }
    for (auto& t : desc.tables) {
        wabt::Limits& l = t.type.limits;
        if (l.initial > MAX_TABLE_ELEMENTS) {
            return "resource limit: a table declares " + std::to_string(l.initial) +
                   " elements, more than the limit of " + std::to_string(MAX_TABLE_ELEMENTS);
        }
        if (!l.has_max || l.max > MAX_TABLE_ELEMENTS) {
            l.has_max = true;
            l.max = MAX_TABLE_ELEMENTS;
        }
    }
    return std::nullopt;
}

std::string import_name(const wi::ImportType& imp) {
    return "\"" + imp.module + "\".\"" + imp.name + "\"";
}

}  // namespace

struct Module::Impl {
    wi::ModuleDesc desc;
};

Module::Module() = default;
Module::~Module() = default;
Module::Module(const Module&) = default;
Module& Module::operator=(const Module&) = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;
Module::Module(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const char* to_string(ValType type) {
    switch (type) {
        case ValType::I32: return "i32";
        case ValType::I64: return "i64";
        case ValType::F32: return "f32";
        case ValType::F64: return "f64";
        case ValType::V128: return "v128";
        case ValType::FuncRef: return "funcref";
        case ValType::ExternRef: return "externref";
        case ValType::Other: break;
    }
    return "?";
}

std::string to_string(const FuncType& type) {
    auto list = [](const std::vector<ValType>& v) {
        std::string s = "(";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s += ", ";
            s += to_string(v[i]);
        }
        return s + ")";
    };
    return list(type.params) + " -> " + list(type.results);
}

bool Linker::define(std::string module, std::string name, FuncType type, HostFn fn) {
    if (!fn || find(module, name) || type.params.size() > MAX_HOST_PARAMS || type.results.size() > 1) return false;
    for (auto t : type.params) {
        if (t != ValType::I32 && t != ValType::F32) return false;
    }
    for (auto t : type.results) {
        if (t != ValType::I32 && t != ValType::F32) return false;
    }
    defs_.push_back(HostFuncDef{std::move(module), std::move(name), std::move(type), fn});
    return true;
}

const HostFuncDef* Linker::find(std::string_view module, std::string_view name) const {
    for (const auto& d : defs_) {
        if (d.module == module && d.name == name) return &d;
    }
    return nullptr;
}

Engine::Engine(Config config) : config_(config) {}

Error Engine::compile(const std::uint8_t* bytes, std::size_t size, Module* out) const {
    *out = Module();
    if (size > MAX_MODULE_BYTES) {
        return "the module is " + std::to_string(size) + " bytes, more than the limit of " +
               std::to_string(MAX_MODULE_BYTES) + " bytes (64 MiB)";
    }
    try {
        auto impl = std::make_shared<Module::Impl>();
        wabt::Features features = engine_features();
        wabt::Errors errors;
        // Custom sections carry nothing we use; a broken one is no reason to refuse.
        wabt::ReadBinaryOptions read_options(features, nullptr, false, true, false);
        static const char kMagic[4] = {'\0', 'a', 's', 'm'};
        if (size >= 4 && std::memcmp(bytes, kMagic, 4) == 0) {
            if (std::string why = beyond_read_budget(bytes, size, read_options); !why.empty()) return why;
            if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", bytes, size, read_options, &errors, &impl->desc))) {
                return format_errors(errors, wabt::Location::Type::Binary);
            }
        } else {
            if (text_nesting_depth(bytes, size) > kMaxTextNesting) {
                return "module.wat: error: nesting deeper than " + std::to_string(kMaxTextNesting) + " levels";
            }
            auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", bytes, size, &errors);
            std::unique_ptr<wabt::Module> text_module;
            wabt::WastParseOptions parse_options(features);
            if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &text_module, &errors, &parse_options))) {
                return format_errors(errors, wabt::Location::Type::Text);
            }
            wabt::ValidateOptions validate_options(features);
            if (wabt::Failed(wabt::ValidateModule(text_module.get(), &errors, validate_options))) {
                return format_errors(errors, wabt::Location::Type::Text);
            }
            wabt::MemoryStream stream;
            wabt::WriteBinaryOptions write_options(features, true, false, false);
            if (wabt::Failed(wabt::WriteBinaryModule(&stream, text_module.get(), write_options))) {
                return std::string("the text module could not be encoded");
            }
            const auto& binary = stream.output_buffer().data;
            if (std::string why = beyond_read_budget(binary.data(), binary.size(), read_options); !why.empty()) {
                return why;
            }
            if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", binary.data(), binary.size(), read_options, &errors,
                                                  &impl->desc))) {
                return format_errors(errors, wabt::Location::Type::Binary);
            }
        }
        *out = Module(std::move(impl));
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("the module could not be read: ") + e.what();
    }
}

struct Store::Impl {
    Impl(const Engine& engine, void* user_data)
        : store(engine_features()), metered(engine.config().consume_fuel), data(user_data) {}

    // Declared first so that it outlives every reference into it below.
    wi::Store store;
    bool metered;
    void* data;
    std::uint64_t fuel = 0;
    // Set by a host function during a run: the call ends as out of fuel, or
    // as a resource limit with this detail.
    bool host_out_of_fuel = false;
    std::optional<std::string> host_failure;
    std::unique_ptr<wi::Thread> thread;
    wi::Module::Ptr module;
    wi::Instance::Ptr instance;
    wi::Memory::Ptr memory;  // the unshared "memory" export, when there is one
    std::vector<wi::Func::Ptr> funcs;
    std::vector<std::string> func_names;

    std::optional<MemoryView> memory_view() const {
        if (!memory) return std::nullopt;
        // Re-read on every use: growing the memory reallocates it.
        return MemoryView{memory->UnsafeData(), memory->ByteSize()};
    }

    // A failed run leaves frames and values behind; start over on a clean
    // thread, and drop the trap objects the failure created.
    void recover() {
        thread.reset();
        thread = std::make_unique<wi::Thread>(store);
        store.Collect();
    }

    // `Arg` is Val, or a 64-bit word holding the bits of any value.
    template <class Arg>
    Error run(const wi::Func::Ptr& func, std::string_view what, const Arg* args, Arg* results);
};

namespace {

wi::HostFunc::Callback make_host_callback(Store::Impl* impl, const HostFuncDef* def) {
    return [impl, def](wi::Thread&, const wi::Values& params, wi::Values& results,
                       wi::Trap::Ptr* out_trap) -> wabt::Result {
        Val args[MAX_HOST_PARAMS];
        const auto& types = def->type.params;
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (types[i] == ValType::I32) {
                args[i].i32 = params[i].Get<wi::s32>();
            } else {
                args[i].f32 = params[i].Get<wi::f32>();
            }
        }
        Val result;
        result.i32 = 0;
        Caller caller(impl->data, impl->memory_view(), impl->metered ? &impl->fuel : nullptr);
        def->fn(caller, args, &result);
        if (!caller.ok()) {
            // Ends the run; run() tells the two reasons apart by these flags.
            impl->host_out_of_fuel = caller.out_of_fuel();
            impl->host_failure = caller.failure();
            *out_trap = wi::Trap::New(impl->store, caller.out_of_fuel() ? "out of fuel" : "resource limit");
            return wabt::Result::Error;
        }
        if (!def->type.results.empty()) {
            results[0] = def->type.results[0] == ValType::I32 ? wi::Value::Make(result.i32) : wi::Value::Make(result.f32);
        }
        return wabt::Result::Ok;
    };
}

wi::Values to_values(const wi::ValueTypes& types, const Val* args) {
    wi::Values values;
    values.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        switch (static_cast<wabt::Type::Enum>(types[i])) {
            case wabt::Type::I32: values.push_back(wi::Value::Make(args[i].i32)); break;
            case wabt::Type::F32: values.push_back(wi::Value::Make(args[i].f32)); break;
            default: values.push_back(wi::Value()); break;
        }
    }
    return values;
}

void from_values(const wi::ValueTypes& types, const wi::Values& values, Val* out) {
    for (std::size_t i = 0; i < types.size() && i < values.size(); ++i) {
        if (types[i] == wabt::Type::F32) {
            out[i].f32 = values[i].Get<wi::f32>();
        } else if (types[i] == wabt::Type::I32) {
            out[i].i32 = values[i].Get<wi::s32>();
        } else {
            out[i].i32 = 0;
        }
    }
}

template <class To, class From>
To same_bits(From f) {
    static_assert(sizeof(To) == sizeof(From));
    To t;
    std::memcpy(&t, &f, sizeof t);
    return t;
}

wi::Values to_values(const wi::ValueTypes& types, const std::uint64_t* args) {
    wi::Values values;
    values.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        const auto w = args[i];
        switch (static_cast<wabt::Type::Enum>(types[i])) {
            case wabt::Type::I32: values.push_back(wi::Value::Make(static_cast<wi::u32>(w))); break;
            case wabt::Type::I64: values.push_back(wi::Value::Make(static_cast<wi::u64>(w))); break;
            case wabt::Type::F32: values.push_back(wi::Value::Make(same_bits<wi::f32>(static_cast<wi::u32>(w)))); break;
            case wabt::Type::F64: values.push_back(wi::Value::Make(same_bits<wi::f64>(static_cast<wi::u64>(w)))); break;
            default: values.push_back(wi::Value()); break;
        }
    }
    return values;
}

void from_values(const wi::ValueTypes& types, const wi::Values& values, std::uint64_t* out) {
    for (std::size_t i = 0; i < types.size() && i < values.size(); ++i) {
        switch (static_cast<wabt::Type::Enum>(types[i])) {
            case wabt::Type::I32: out[i] = values[i].Get<wi::u32>(); break;
            case wabt::Type::I64: out[i] = values[i].Get<wi::u64>(); break;
            case wabt::Type::F32: out[i] = same_bits<wi::u32>(values[i].Get<wi::f32>()); break;
            case wabt::Type::F64: out[i] = same_bits<wi::u64>(values[i].Get<wi::f64>()); break;
            default: out[i] = 0; break;
        }
    }
}

}  // namespace

template <class Arg>
Error Store::Impl::run(const wi::Func::Ptr& func, std::string_view what, const Arg* args, Arg* results) {
    static const wi::Values kNoValues;
    const wi::FuncType& type = func->type();
    host_out_of_fuel = false;
    host_failure.reset();
    auto out_of_fuel = [&] {
        recover();
        return "out of fuel in " + std::string(what) + ": the budget of instructions ran out";
    };
    auto trapped = [&](const wi::Trap::Ptr& trap, const char* otherwise) -> std::string {
        if (host_out_of_fuel) return out_of_fuel();
        if (host_failure) {
            std::string detail = *host_failure;
            recover();
            return "resource limit in " + std::string(what) + ": " + detail;
        }
        std::string msg = trap ? trap->message() : std::string(otherwise);
        recover();
        return "trap in " + std::string(what) + ": " + msg;
    };
    try {
        wi::Values params = type.params.empty() ? wi::Values() : to_values(type.params, args);
        if (!wabt::isa<wi::DefinedFunc>(func.get())) {
            // A host function exported or used as start function.
            wi::Values out(type.results.size());
            wi::Trap::Ptr trap;
            if (wabt::Failed(func->Call(*thread, params, out, &trap))) return trapped(trap, "failed");
            if (results) from_values(type.results, out, results);
            return std::nullopt;
        }

        wi::Thread& t = *thread;
        wi::Trap::Ptr trap;
        (t.*exposed(PushValuesTag{}))(type.params, type.params.empty() ? kNoValues : params);
        wi::RunResult r = (t.*exposed(PushCallTag{}))(*wabt::cast<wi::DefinedFunc>(func.get()), &trap);
        bool stack_exhausted = false;
        if (r == wi::RunResult::Ok) {
            const auto step = exposed(StepTag{});
            const std::vector<wi::Frame>& frames = t.*exposed(FramesTag{});
            const std::vector<wi::Value>& values = t.*exposed(ValuesTag{});
            // One module per store: every frame runs code of this stream.
            const std::uint8_t* code = (module->desc().istream.*exposed(CodeTag{})).data();
            // The fuel stays in a register; host functions, which charge the
            // store's counter themselves, are reached only through the
            // instructions marked kOperandCost, around which it is synced.
            std::uint64_t left = fuel;
            for (;;) {
                const std::uint8_t* at = code + frames.back().offset;
                wi::Istream::SerializedOpcode op;
                std::memcpy(&op, at, sizeof op);
                std::uint64_t cost = op < O::Invalid ? kCosts.cost[op] : FUEL_PER_OPERATOR;
                if (cost != kOperandCost) {
                    if (metered) {
                        if (left < cost) {
                            left = 0;
                            break;
                        }
                        left -= cost;
                    }
                    r = (t.*step)(&trap);
                    if (r != wi::RunResult::Ok) break;
                    continue;
                }
                if (op == O::InterpCallImport) {
                    cost = FUEL_PER_OPERATOR;  // the host function adds its own charges
                } else if (operand_cost(static_cast<O::Enum>(op), at, values, frames.size(), &cost) != Verdict::Run) {
                    stack_exhausted = true;
                    break;
                }
                if (metered) {
                    if (left < cost) {
                        left = 0;
                        break;
                    }
                    left -= cost;
                }
                fuel = left;
                r = (t.*step)(&trap);
                left = fuel;
                if (r != wi::RunResult::Ok) break;
            }
            fuel = left;
        }
        if (stack_exhausted) {
            recover();
            return "trap in " + std::string(what) + ": call stack exhausted";
        }
        switch (r) {
            case wi::RunResult::Return:
                if (!type.results.empty()) {
                    wi::Values out;
                    (t.*exposed(PopValuesTag{}))(type.results, &out);
                    if (results) from_values(type.results, out, results);
                }
                return std::nullopt;
            case wi::RunResult::Ok:
                return out_of_fuel();
            case wi::RunResult::Trap:
                return trapped(trap, "unknown trap");
            case wi::RunResult::Exception:
                recover();
                return "uncaught exception in " + std::string(what);
        }
        recover();
        return "unexpected interpreter state in " + std::string(what);
    } catch (const std::exception& e) {
        // Memory growth or a host function ran out of host memory.
        recover();
        return std::string(what) + " failed: " + e.what();
    }
}

Store::Store(const Engine& engine, void* data) : impl_(std::make_unique<Impl>(engine, data)) {
    impl_->thread = std::make_unique<wi::Thread>(impl_->store);
}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

void* Store::data() const { return impl_->data; }
void Store::set_fuel(std::uint64_t units) { impl_->fuel = units; }
std::uint64_t Store::fuel() const { return impl_->fuel; }

Error Store::instantiate(const Module& module, const Linker& linker) {
    Impl& I = *impl_;
    if (module.empty()) return std::string("no module");
    if (I.instance) return std::string("the store already holds an instance");
    try {
        wi::ModuleDesc desc = module.impl()->desc;
        // wabt runs the start function inside Instantiate without any bound;
        // take it out and run it afterwards under the store's fuel.
        std::optional<wi::Index> start;
        if (!desc.starts.empty()) {
            start = desc.starts.front().func_index;
            desc.starts.clear();
        }
        if (auto err = apply_limits(desc)) return err;
        I.module = wi::Module::New(I.store, std::move(desc));

        std::vector<wi::HostFunc::Ptr> host_funcs;
        wi::RefVec imports;
        for (const auto& imp : I.module->import_types()) {
            if (imp.type->kind != wi::ExternKind::Func) {
                return "unknown import " + import_name(imp) + " (" + wi::GetName(imp.type->kind) +
                       "): only host functions can be imported";
            }
            const auto& import_type = *wabt::cast<wi::FuncType>(imp.type.get());
            const HostFuncDef* def = linker.find(imp.module, imp.name);
            if (!def) return "unknown import " + import_name(imp) + ": there is no such host function";
            FuncType declared = from_wabt(import_type);
            if (declared != def->type) {
                return "import " + import_name(imp) + " is declared as " + to_string(declared) +
                       " but the host function is " + to_string(def->type);
            }
            auto hf = wi::HostFunc::New(I.store, import_type, make_host_callback(&I, def));
            imports.push_back(hf.ref());
            host_funcs.push_back(std::move(hf));
        }

        wi::Trap::Ptr trap;
        I.instance = wi::Instance::Instantiate(I.store, I.module.ref(), imports, &trap);
        if (!I.instance) {
            std::string msg = trap ? trap->message() : std::string("instantiation failed");
            I.store.Collect();
            return "instantiation failed: " + msg;
        }

        const auto& exports = I.module->export_types();
        for (std::size_t i = 0; i < exports.size(); ++i) {
            if (exports[i].name != "memory" || exports[i].type->kind != wi::ExternKind::Memory) continue;
            auto mem = I.store.UnsafeGet<wi::Memory>(I.instance->exports()[i]);
            if (!mem->type().limits.is_shared) I.memory = mem;
        }

        if (start) {
            auto func = I.store.UnsafeGet<wi::Func>(I.instance->funcs()[*start]);
            if (auto err = I.run<Val>(func, "the start function", nullptr, nullptr)) return err;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        I.store.Collect();
        return std::string("instantiation failed: ") + e.what();
    }
}

std::optional<Func> Store::get_func(std::string_view name, const FuncType& type) const {
    FuncType found;
    const std::optional<Func> func = get_export(name, &found);
    if (!func || found != type) return std::nullopt;
    return func;
}

Error Store::call(Func func, const Val* args, Val* results) {
    Impl& I = *impl_;
    if (func.index >= I.funcs.size()) return std::string("no such function");
    return I.run(I.funcs[func.index], I.func_names[func.index], args, results);
}

std::optional<Func> Store::get_export(std::string_view name, FuncType* type) const {
    Impl& I = *impl_;
    if (!I.instance) return std::nullopt;
    const auto& exports = I.module->export_types();
    for (std::size_t i = 0; i < exports.size(); ++i) {
        if (exports[i].name != name || exports[i].type->kind != wi::ExternKind::Func) continue;
        auto func = I.store.UnsafeGet<wi::Func>(I.instance->exports()[i]);
        if (type) *type = from_wabt(func->type());
        I.funcs.push_back(func);
        I.func_names.push_back("\"" + std::string(name) + "\"");
        return Func{static_cast<std::uint32_t>(I.funcs.size() - 1)};
    }
    return std::nullopt;
}

Error Store::call_raw(Func func, const std::uint64_t* args, std::uint64_t* results) {
    Impl& I = *impl_;
    if (func.index >= I.funcs.size()) return std::string("no such function");
    return I.run(I.funcs[func.index], I.func_names[func.index], args, results);
}

std::optional<MemoryView> Store::memory() const { return impl_->memory_view(); }

namespace detail {

InstanceState instance_state(const Store& store) {
    const Store::Impl& I = *store.impl();
    InstanceState out;
    if (!I.instance) return out;
    // The interpreter's store hands out references without changing them.
    auto& st = const_cast<wi::Store&>(I.store);
    if (!I.instance->memories().empty()) {
        auto* mem = st.UnsafeGet<wi::Memory>(I.instance->memories()[0]).get();
        out.memory = MemoryView{mem->UnsafeData(), mem->ByteSize()};
    }
    for (wi::Ref ref : I.instance->globals()) {
        auto* g = st.UnsafeGet<wi::Global>(ref).get();
        const wi::Value v = g->Get();
        switch (static_cast<wabt::Type::Enum>(g->type().type)) {
            case wabt::Type::I32: out.globals.push_back(v.Get<wi::u32>()); break;
            case wabt::Type::F32: out.globals.push_back(same_bits<wi::u32>(v.Get<wi::f32>())); break;
            case wabt::Type::F64: out.globals.push_back(same_bits<wi::u64>(v.Get<wi::f64>())); break;
            default: out.globals.push_back(v.Get<wi::u64>()); break;
        }
    }
    for (const auto& d : I.instance->datas()) out.data_dropped.push_back(d.size() == 0);
    return out;
}

}  // namespace detail

}  // namespace engine_plugins::wasm
