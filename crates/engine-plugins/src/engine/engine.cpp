// The compiling engine's module, store and the helpers its code calls.
// Reading and validation go through the interpreter's own compile, so a
// refused module gets the same error line on both engines; the interpreter's
// module is kept as the fallback for what the compiler does not handle.

#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include "../baseline/baseline.hpp"
#include "../jit/budget.hpp"
#include "../jit/compiled_code.hpp"
#include "../jit/context.hpp"
#include "../jit/limits.hpp"
#include "../jit/module_ir.hpp"
#include "compile_service.hpp"
#include "../sanitizer_build.hpp"
#include "../wabt_types.hpp"
#include "engine_plugins/wasm_jit.hpp"
#include "store_state.hpp"

namespace engine_plugins::wasm {

EngineKind engine_kind_from_environment() {
    const char* v = std::getenv("QV_WASM_ENGINE");
    if (v && std::strcmp(v, "interp") == 0) return EngineKind::Interpreter;
    return EngineKind::Compiled;
}

namespace jit {

EngineChoice engine_choice_from_environment() {
    EngineChoice choice;
    const char* v = std::getenv("QV_WASM_ENGINE");
    if (!v) return choice;
    if (std::strcmp(v, "interp") == 0) {
        choice.kind = EngineKind::Interpreter;
    } else if (std::strcmp(v, "baseline") == 0) {
        choice.tier = Tier::Baseline;
        choice.when = Compilation::AtLoad;
    } else if (std::strcmp(v, "optimised") == 0) {
        choice.await_optimised = true;
    }
    return choice;
}

}  // namespace jit

}  // namespace engine_plugins::wasm

using engine_plugins::wasm::jit::detail::JitContext;
using engine_plugins::wasm::jit::detail::StoreState;
namespace detail = engine_plugins::wasm::jit::detail;


namespace engine_plugins::wasm::jit {

namespace {

using engine_plugins::wasm::detail::engine_features;
using engine_plugins::wasm::detail::from_wabt;

FuncType from_wabt(const wabt::FuncSignature& sig) { return from_wabt(sig.param_types, sig.result_types); }

bool is_binary(const std::uint8_t* bytes, std::size_t size) {
    static const char kMagic[4] = {'\0', 'a', 's', 'm'};
    return size >= 4 && std::memcmp(bytes, kMagic, 4) == 0;
}

// The binary of a text module that the interpreter has already accepted.
bool to_binary(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>* out) {
    wabt::Features features = engine_features();
    wabt::Errors errors;
    auto lexer = wabt::WastLexer::CreateBufferLexer("module.wat", bytes, size, &errors);
    std::unique_ptr<wabt::Module> text_module;
    wabt::WastParseOptions parse_options(features);
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &text_module, &errors, &parse_options))) return false;
    wabt::ValidateOptions validate_options(features);
    if (wabt::Failed(wabt::ValidateModule(text_module.get(), &errors, validate_options))) return false;
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, text_module.get(), write_options))) return false;
    *out = stream.output_buffer().data;
    return true;
}

// A constant initialiser: one i32/i64/f32/f64 const.
std::optional<std::uint64_t> const_value(const wabt::ExprList& init) {
    if (init.size() != 1) return std::nullopt;
    const wabt::Expr& e = init.front();
    if (e.type() != wabt::ExprType::Const) return std::nullopt;
    const wabt::Const& c = wabt::cast<wabt::ConstExpr>(&e)->const_;
    switch (static_cast<wabt::Type::Enum>(c.type())) {
        case wabt::Type::I32: return c.u32();
        case wabt::Type::I64: return c.u64();
        case wabt::Type::F32: return c.f32_bits();
        case wabt::Type::F64: return c.f64_bits();
        default: return std::nullopt;
    }
}

void unsupported(const std::string& what) { throw detail::Unsupported(what); }

// What instantiation needs beyond the code, checked once at compile time.
void check_module(const wabt::Module& m) {
    if (m.num_table_imports || m.num_memory_imports || m.num_global_imports || m.num_tag_imports) {
        unsupported("imports other than functions");
    }
    if (!m.tags.empty()) unsupported("exceptions");
    if (m.memories.size() > 1) unsupported("several memories");
    for (const auto* mem : m.memories) {
        if (mem->page_limits.is_shared || mem->page_limits.is_64) unsupported("shared or 64-bit memories");
    }
    for (const auto* t : m.tables) {
        if (t->elem_type != wabt::Type::FuncRef) unsupported("tables of references other than functions");
    }
    for (const auto* g : m.globals) {
        if (!const_value(g->init_expr)) unsupported("globals of reference type or with a computed initialiser");
    }
    for (const auto* seg : m.elem_segments) {
        if (seg->kind != wabt::SegmentKind::Active) unsupported("passive or declared element segments");
        if (!const_value(seg->offset)) unsupported("a computed element segment offset");
        for (const auto& expr : seg->elem_exprs) {
            if (expr.size() != 1 ||
                (expr.front().type() != wabt::ExprType::RefFunc && expr.front().type() != wabt::ExprType::RefNull)) {
                unsupported("element expressions other than ref.func and ref.null");
            }
        }
    }
    for (const auto* seg : m.data_segments) {
        if (seg->kind == wabt::SegmentKind::Active && !const_value(seg->offset)) {
            unsupported("a computed data segment offset");
        }
    }
}

// Results a call hands back through the fixed buffers of a run.
constexpr std::size_t kMaxResults = 64;

std::string import_name(const wabt::Import& imp) { return "\"" + imp.module_name + "\".\"" + imp.field_name + "\""; }

}  // namespace

using detail::IrModule;

// Better code for a module, made while it runs: the whole module at once
// (for an instance that starts on the interpreter, or the baseline's code
// made in the background), or, tiered, its functions a few at a time in the
// order the baseline's code finds them hot. Shared by the module's stores,
// which take each piece between two of their calls.
struct Optimiser {
    enum State : std::uint8_t { kWaiting, kQueued, kDone, kRefused };

    std::mutex mutex;
    bool whole = false;
    bool metered = true;
    Tier tier = Tier::Optimised;
    std::uint64_t key = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> binary;
    std::size_t nfuncs = 0;
    std::size_t nimports = 0;
    std::vector<std::uint8_t> state;       // per function
    std::vector<std::uint64_t> operators;  // per function
    // The baseline's code made by a thread of ours.
    detail::CompileControl control;
    std::future<std::shared_ptr<const detail::CompiledCode>> future;
    // What the compile process is making, and of which functions.
    std::shared_ptr<detail::CompileJob> job;
    std::vector<std::uint32_t> job_functions;
    // The code made so far, in the order it came.
    std::vector<std::shared_ptr<const detail::CompiledCode>> pieces;
    std::string failure;
    bool stopped = false;

    ~Optimiser() {
        control.cancelled = true;
        if (job) detail::CompileService::instance().abandon(*job);
        if (key) detail::CompileService::instance().forget(key);
        if (future.valid()) future.wait();
    }
    bool busy() const { return job || future.valid(); }

    // Takes in the outcome of what is being made once it is there (waiting
    // for it when `wait`).
    void settle(bool wait) {
        if (job) {
            detail::CompileService& service = detail::CompileService::instance();
            if (!wait && !service.done(*job)) return;
            service.wait(*job);
            const detail::CompileOutcome& out = service.outcome(*job);
            for (std::uint32_t f : job_functions) state[f] = out.code ? kDone : kRefused;
            if (out.code) {
                pieces.push_back(out.code);
            } else {
                failure = out.failure;
                // Only what the compiler does not take is given up alone; a
                // process that failed, or one that had to be stopped, ends
                // the module's optimising.
                if (!out.unsupported) stopped = true;
            }
            if (whole) stopped = true;
            job.reset();
            job_functions.clear();
        } else if (future.valid()) {
            if (!wait && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            try {
                pieces.push_back(future.get());
            } catch (const std::exception& e) {
                failure = e.what();
            }
            stopped = true;
        }
    }

    // Asks the compile process for `functions`, or for the whole module.
    void submit(std::vector<std::uint32_t> functions) {
        detail::CompileRequest request;
        request.tier = tier;
        request.metered = metered;
        request.functions = functions;
        if (functions.empty()) {
            for (std::size_t f = nimports; f < nfuncs; ++f) functions.push_back(static_cast<std::uint32_t>(f));
        }
        for (std::uint32_t f : functions) state[f] = kQueued;
        job_functions = std::move(functions);
        job = detail::CompileService::instance().submit(key, binary, std::move(request), nfuncs);
    }

    // Nothing more is wanted: what is being made is abandoned at once.
    void stop() {
        stopped = true;
        control.cancelled = true;
        if (job) detail::CompileService::instance().abandon(*job);
    }
};

struct Module::Impl {
    wasm::Module interp;
    std::string fallback_reason;
    // Set when compiled, or being compiled.
    IrModule ir;
    std::vector<std::uint64_t> type_ids;
    // The code made at load, which holds every function.
    std::shared_ptr<const detail::CompiledCode> code;
    // Declared last: it goes first, abandoning what is being made (the
    // compile process is told at once and never waited for; the baseline's
    // thread, which reads `ir`, ends within moments).
    mutable std::unique_ptr<Optimiser> optimiser;

    // Code that holds every function: made at load, or once the whole
    // module's code made in the background is there (waiting for it when
    // `wait`); null when there is none.
    std::shared_ptr<const detail::CompiledCode> full_code(bool wait) const {
        if (code || !optimiser || !optimiser->whole) return code;
        std::lock_guard lock(optimiser->mutex);
        optimiser->settle(wait);
        return optimiser->pieces.empty() ? nullptr : optimiser->pieces.front();
    }
    // The best tier any of its code runs on.
    std::optional<Tier> best_tier() const {
        std::optional<Tier> best;
        if (code) best = code->tier();
        if (optimiser) {
            std::lock_guard lock(optimiser->mutex);
            optimiser->settle(false);
            for (const auto& piece : optimiser->pieces) {
                if (!best || *best == Tier::Baseline || piece->tier() == Tier::Optimised) best = piece->tier();
            }
        }
        return best;
    }
    bool compiling() const {
        if (!optimiser) return false;
        std::lock_guard lock(optimiser->mutex);
        optimiser->settle(false);
        return optimiser->busy();
    }
    // Why better code stopped coming, once that is known.
    std::string background_failure() const {
        if (!optimiser) return {};
        std::lock_guard lock(optimiser->mutex);
        optimiser->settle(false);
        return optimiser->failure;
    }
};

Module::Module() = default;
Module::~Module() = default;
Module::Module(const Module&) = default;
Module& Module::operator=(const Module&) = default;
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;
Module::Module(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
bool Module::compiled() const { return impl_ && impl_->best_tier(); }
bool Module::compiling() const { return impl_ && impl_->compiling(); }
bool Module::quick_tier() const {
    const auto tier = impl_ ? impl_->best_tier() : std::nullopt;
    return tier && *tier != Tier::Optimised;
}
std::optional<Tier> Module::tier() const { return impl_ ? impl_->best_tier() : std::nullopt; }
bool Module::left_to_the_interpreter() const { return impl_ && !impl_->code && !impl_->optimiser; }
const std::string& Module::fallback_reason() const {
    static const std::string kNone;
    if (!impl_ || impl_->best_tier()) return kNone;
    if (impl_->optimiser) {
        std::lock_guard lock(impl_->optimiser->mutex);
        impl_->optimiser->settle(false);
        if (!impl_->optimiser->failure.empty()) return impl_->optimiser->failure;
    }
    return impl_->fallback_reason;
}

std::string Module::background_failure() const { return impl_ ? impl_->background_failure() : std::string(); }

Engine::Engine(Config config, Tier tier, EngineKind kind, Compilation when)
    : config_(config), tier_(tier), kind_(kind), when_(when), interp_(config) {}

Error Engine::compile(const std::uint8_t* bytes, std::size_t size, Module* out) const {
    *out = Module();
    auto impl = std::make_shared<Module::Impl>();
    if (auto err = interp_.compile(bytes, size, &impl->interp)) return err;
    if (kind_ == EngineKind::Interpreter) {
        impl->fallback_reason = "the interpreter was chosen";
        *out = Module(std::move(impl));
        return std::nullopt;
    }
    try {
        std::vector<std::uint8_t> binary;
        // A binary module is read where it is; a text one is encoded first.
        const bool binary_given = is_binary(bytes, size);
        if (!binary_given && !to_binary(bytes, size, &binary)) {
            impl->fallback_reason = "the text module could not be encoded";
        } else {
            const std::uint8_t* data = binary_given ? bytes : binary.data();
            const std::size_t data_size = binary_given ? size : binary.size();
            IrModule ir(new wabt::Module());
            wabt::Errors errors;
            wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
            if (std::string why = detail::over_budget(data, data_size); !why.empty()) {
                impl->fallback_reason = why;
            } else if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", data, data_size, options, &errors, ir.get()))) {
                impl->fallback_reason = "the module could not be read for compiling";
            } else {
                check_module(*ir);
                impl->type_ids = detail::canonical_type_ids(*ir);
                const bool metered = config_.consume_fuel;
                if (when_ == Compilation::Tiered || (when_ == Compilation::AtLoad && tier_ == Tier::Baseline)) {
                    try {
                        impl->code = baseline::compile(*ir, metered);
                    } catch (const detail::Unsupported& u) {
                        if (when_ == Compilation::AtLoad) throw;
                        impl->fallback_reason = u.what();
                    }
                }
                if (when_ == Compilation::AtLoad && tier_ != Tier::Baseline) {
                    // Made now, by the compile process, for the whole module.
                    Optimiser o;
                    o.whole = true;
                    o.metered = metered;
                    o.tier = tier_;
                    o.key = detail::CompileService::instance().new_module_key();
                    o.binary = std::make_shared<const std::vector<std::uint8_t>>(data, data + data_size);
                    o.nfuncs = ir->funcs.size();
                    o.nimports = ir->num_func_imports;
                    o.state.assign(o.nfuncs, Optimiser::kWaiting);
                    o.submit({});
                    o.settle(true);
                    if (o.pieces.empty()) throw detail::Unsupported(o.failure);
                    impl->code = o.pieces.front();
                } else if (when_ != Compilation::AtLoad) {
                    auto o = std::make_unique<Optimiser>();
                    o->metered = metered;
                    o->tier = tier_;
                    o->nfuncs = ir->funcs.size();
                    o->nimports = ir->num_func_imports;
                    o->state.assign(o->nfuncs, Optimiser::kWaiting);
                    // Without the baseline's code to count what is hot, the whole module at once.
                    o->whole = !impl->code;
                    if (tier_ == Tier::Baseline) {
                        const wabt::Module* m = ir.get();
                        const detail::CompileControl* control = &o->control;
                        o->future = std::async(std::launch::async, [m, metered, control] {
                            return std::shared_ptr<const detail::CompiledCode>(baseline::compile(*m, metered, control));
                        });
                    } else {
                        o->key = detail::CompileService::instance().new_module_key();
                        o->binary = std::make_shared<const std::vector<std::uint8_t>>(data, data + data_size);
                        const detail::ModuleMeasure mm = detail::measure_module(*ir);
                        o->operators.assign(o->nfuncs, 0);
                        for (std::size_t f = o->nimports; f < o->nfuncs; ++f) {
                            o->operators[f] = mm.functions[f].operators;
                            // What the optimiser would not take stays on the baseline.
                            if (tier_ == Tier::Optimised && !detail::optimisable(mm.functions[f])) {
                                o->state[f] = Optimiser::kRefused;
                            }
                        }
                        if (o->whole) {
                            o->submit({});
                        } else {
                            // The child starts and reads the module while the plugin starts.
                            detail::CompileService::instance().prepare(o->key, o->binary);
                        }
                    }
                    impl->optimiser = std::move(o);
                }
                impl->ir = std::move(ir);
            }
        }
    } catch (const detail::Unsupported& u) {
        impl->fallback_reason = u.what();
        impl->code.reset();
    } catch (const std::exception& e) {
        impl->fallback_reason = e.what();
        impl->code.reset();
    }
    *out = Module(std::move(impl));
    return std::nullopt;
}

struct Store::Impl {
    Impl(const Engine& engine, void* user_data) : interp(wasm::Engine(engine.config()), user_data), data(user_data) {
        state.data = user_data;
        state.metered = engine.config().consume_fuel;
        state.ctx.store = &state;
    }
    ~Impl() {
        if (mapping) munmap(mapping, mapping_size);
        if (stack_mapping) munmap(stack_mapping, stack_mapping_size);
    }

    // The fallback, and the reference.
    wasm::Store interp;
    void* data;
    // The part of a budget beyond the signed count of compiled code.
    std::uint64_t fuel_beyond = 0;
    Module module;
    bool compiled = false;
    // The code that holds every function, which the instance was made with.
    std::shared_ptr<const detail::CompiledCode> code;
    // Every function as the run's table calls it, and the code they are in;
    // optimised pieces take over their functions between two calls.
    std::vector<void*> table;
    std::vector<std::shared_ptr<const detail::CompiledCode>> held;
    std::size_t pieces_taken = 0;
    std::uint64_t frame_bytes = 0;
    // Per function: calls and loop iterations on the baseline's code.
    std::vector<std::uint64_t> heat;
    // Running on the interpreter while the module's code is being made.
    bool awaiting = false;
    // The instance may move to compiled code: `funcs` name each export on
    // both engines.
    bool dual() const { return module.impl()->optimiser && module.impl()->optimiser->whole && !module.impl()->code; }
    const Linker* linker = nullptr;
    detail::StoreState state;
    void* mapping = nullptr;
    std::size_t mapping_size = 0;
    std::vector<std::uint64_t> globals;
    // Each table in a mapping of its own, committed as entries are written.
    struct TableMapping {
        void* base = nullptr;
        std::size_t bytes = 0;
        TableMapping() = default;
        TableMapping(const TableMapping&) = delete;
        TableMapping& operator=(const TableMapping&) = delete;
        TableMapping(TableMapping&& o) noexcept : base(o.base), bytes(o.bytes) { o.base = nullptr; }
        ~TableMapping() {
            if (base) munmap(base, bytes);
        }
    };
    std::vector<TableMapping> table_entries;
    std::vector<detail::TableRef> tables;
    struct Export {
        std::uint32_t func;
        std::string name;  // quoted, as errors name it
        std::optional<Func> interp;  // while awaiting
    };
    std::vector<Export> funcs;

    // `fresh`: a new instance, which runs its module's active data segments
    // and start function; else one the interpreter's instance moves into,
    // whose memory comes from there.
    Error instantiate_compiled(const Linker& linker, bool fresh);
    // The table entries of the module's element segments.
    Error fill_tables();
    // Runs the functions `piece` holds from the next call on.
    void take(std::shared_ptr<const detail::CompiledCode> piece);
    // Moves the instance to compiled code, or its functions to better code,
    // once that is there (waiting for it when `wait`).
    void switch_when_ready(bool wait);
    // Asks for the hottest functions still on the baseline, when nothing is
    // being made.
    void ask_for_hot_functions();

    Error run(std::uint32_t func, const std::string& what, const std::uint64_t* args, std::uint64_t* results);
    // Gives back the stack pages below the top that the last run touched.
    void release_deep_stack();

    // The stack compiled code runs on, reserved and committed as it is used,
    // with a guard page below.
    void* stack_mapping = nullptr;
    std::size_t stack_mapping_size = 0;
    void* stack = nullptr;
    std::size_t stack_size = 0;
    bool make_stack() {
        const std::size_t page = 4096;
        const std::uint64_t frames = frame_bytes * (MAX_CALL_DEPTH + 1);
        // Room on top for the host functions that compiled code calls.
        stack_size = (frames + (1u << 20) + page - 1) / page * page;
        stack_mapping_size = stack_size + page;
        stack_mapping = mmap(nullptr, stack_mapping_size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (stack_mapping == MAP_FAILED) {
            stack_mapping = nullptr;
            return false;
        }
        mprotect(stack_mapping, page, PROT_NONE);
        stack = static_cast<std::uint8_t*>(stack_mapping) + page;
        return true;
    }
};

namespace {

#ifdef QV_ADDRESS_SANITIZER
#define QV_ASAN_FIBERS 1
#endif
}  // namespace
#ifdef QV_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif
namespace {

// Copies a memory into a fresh, zeroed mapping a megabyte at a time, and
// gives the source's pages back to the system as it goes, so that the two
// copies never both stand whole. All-zero pages are not written, so what the
// guest never touched stays uncommitted in the new mapping.
void move_memory(std::uint8_t* from, std::uint8_t* to, std::size_t size) {
    constexpr std::size_t kPage = 4096, kChunk = 1u << 20;
    static const std::uint8_t kZeros[kPage] = {};
    for (std::size_t at = 0; at < size; at += kChunk) {
        const std::size_t end = std::min(size, at + kChunk);
        for (std::size_t p = at; p < end; p += kPage) {
            const std::size_t n = std::min(kPage, end - p);
            if (std::memcmp(from + p, kZeros, n) != 0) std::memcpy(to + p, from + p, n);
        }
        // Only whole pages inside the source: it is a heap block the
        // allocator still owns until the interpreter lets it go.
        const auto first = (reinterpret_cast<std::uintptr_t>(from + at) + kPage - 1) & ~(kPage - 1);
        const auto last = reinterpret_cast<std::uintptr_t>(from + end) & ~(kPage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

// setjmp's frame must hold nothing that needs destroying. The function is
// called as the table calls it: its arguments' slots downwards from `args`,
// its results left there.
__attribute__((noinline)) int run_entry(StoreState* s, detail::TableFn fn, std::uint64_t* args,
                                        std::uint64_t values_below) {
    if (setjmp(s->jmp) != 0) return 1;
    const detail::FuelDepth r = fn(&s->ctx, s->ctx.fuel, 1, args, values_below);
    s->ctx.fuel = r.fuel;
    return 0;
}

// One run on the store's own stack: compiled frames are bounded in size and
// in number (MAX_CALL_DEPTH), so a stack sized for both cannot overflow,
// whatever the depth of the thread that calls.
struct StackRun {
    StoreState* state;
    detail::TableFn fn;
    std::uint64_t* args;
    std::uint64_t values_below;
    int rc = 0;
    ucontext_t caller;
    ucontext_t callee;
#ifdef QV_ASAN_FIBERS
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
};
thread_local StackRun* t_run = nullptr;

void on_own_stack() {
    StackRun* r = t_run;
#ifdef QV_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &r->caller_bottom, &r->caller_size);
#endif
    r->rc = run_entry(r->state, r->fn, r->args, r->values_below);
#ifdef QV_ASAN_FIBERS
    __sanitizer_start_switch_fiber(nullptr, r->caller_bottom, r->caller_size);
#endif
}

}  // namespace

Error Store::Impl::run(std::uint32_t func, const std::string& what, const std::uint64_t* args, std::uint64_t* results) {
    if (func >= table.size() || !table[func]) return std::string("no such function");
    const wabt::Func* f = module.impl()->ir->funcs[func];
    state.message.clear();
    state.out_of_fuel = false;
    state.resource_failure.reset();
    const std::size_t np = f->GetNumParams(), nr = f->GetNumResults();
    if (nr > kMaxResults || np > kMaxResults) return std::string("too many results");
    // Argument k at slots[n - 1 - k], as the table convention has them.
    std::uint64_t slots[kMaxResults];
    const std::size_t n = std::max<std::size_t>({np, nr, 1});
    for (std::size_t k = 0; k < np; ++k) slots[n - 1 - k] = args ? args[k] : 0;
    if (!stack && !make_stack()) return what + " failed: the stack for compiled code could not be reserved";
    StackRun r{};
    r.state = &state;
    r.fn = reinterpret_cast<detail::TableFn>(table[func]);
    r.args = &slots[n - 1];
    r.values_below = np;
    getcontext(&r.callee);
    r.callee.uc_stack.ss_sp = stack;
    r.callee.uc_stack.ss_size = stack_size;
    r.callee.uc_link = &r.caller;
    makecontext(&r.callee, on_own_stack, 0);
    StackRun* outer = t_run;
    t_run = &r;
#ifdef QV_ASAN_FIBERS
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack, stack_size);
#endif
    swapcontext(&r.caller, &r.callee);
#ifdef QV_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    t_run = outer;
    release_deep_stack();
    if (r.rc == 0 && results) {
        for (std::size_t k = 0; k < nr; ++k) {
            const wabt::Type t = f->GetResultType(static_cast<wabt::Index>(k));
            const bool wide = t == wabt::Type::I64 || t == wabt::Type::F64;
            results[k] = wide ? slots[n - 1 - k] : (slots[n - 1 - k] & 0xFFFFFFFFu);
        }
    }
    // Compiled code settles charges without testing them where nothing
    // observable follows, so a run may come back with the count below zero:
    // it ran out of fuel on the way.
    if (r.rc == 0 && state.metered && static_cast<std::int64_t>(state.ctx.fuel) < 0) {
        state.out_of_fuel = true;
        r.rc = 1;
    }
    if (r.rc == 0) return std::nullopt;
    if (state.out_of_fuel) {
        state.ctx.fuel = 0;
        return "out of fuel in " + what + ": the budget of instructions ran out";
    }
    if (state.resource_failure) return "resource limit in " + what + ": " + *state.resource_failure;
    if (state.message.rfind("host failure: ", 0) == 0) return what + " failed: " + state.message.substr(14);
    return "trap in " + what + ": " + state.message;
}

void Store::Impl::release_deep_stack() {
    // A run that went deep leaves its pages committed; the next runs rarely
    // need them. Whether it went below the part kept is told by the page
    // just under it.
    constexpr std::size_t kPage = 4096, kKept = 256u << 10;
    if (stack_size <= kKept + kPage) return;
    auto* top = static_cast<std::uint8_t*>(stack) + stack_size;
    std::uint8_t* probe = top - kKept - kPage;
    unsigned char resident = 0;
    if (mincore(probe, kPage, &resident) != 0 || !(resident & 1)) return;
    madvise(stack, stack_size - kKept, MADV_DONTNEED);
}

Store::Store(const Engine& engine, void* data) : impl_(std::make_unique<Impl>(engine, data)) {}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

void* Store::data() const { return impl_->data; }
void Store::set_fuel(std::uint64_t units) {
    impl_->interp.set_fuel(units);
    // Compiled code counts in a signed register: what lies beyond its range
    // waits aside (a budget that large never runs out in practice).
    constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(INT64_MAX);
    impl_->state.ctx.fuel = std::min(units, kMaxCount);
    impl_->fuel_beyond = units - impl_->state.ctx.fuel;
}
std::uint64_t Store::fuel() const {
    if (!impl_->compiled) return impl_->interp.fuel();
    return impl_->state.ctx.fuel + (impl_->state.ctx.fuel ? impl_->fuel_beyond : 0);
}
bool Store::compiled() const { return impl_->compiled; }
std::optional<Tier> Store::tier() const {
    if (!impl_->compiled) return std::nullopt;
    std::optional<Tier> best;
    for (const auto& piece : impl_->held) {
        if (!best || *best == Tier::Baseline || piece->tier() == Tier::Optimised) best = piece->tier();
    }
    return best;
}

Error Store::instantiate(const Module& module, const Linker& linker) {
    Impl& I = *impl_;
    if (module.empty()) return std::string("no module");
    if (!I.module.empty()) return std::string("the store already holds an instance");
    I.module = module;
    I.code = module.impl()->full_code(false);
    if (module.impl()->optimiser) {
        I.awaiting = true;
        I.linker = &linker;
    }
    if (I.code) return I.instantiate_compiled(linker, true);
    return I.interp.instantiate(module.impl()->interp, linker);
}

void Store::Impl::take(std::shared_ptr<const detail::CompiledCode> piece) {
    for (std::size_t f = 0; f < table.size(); ++f) {
        if (void* p = piece->function(static_cast<std::uint32_t>(f))) table[f] = p;
    }
    // Between two calls nothing runs on the stack: it grows when the new
    // frames need more.
    if (piece->frame_bytes() > frame_bytes) {
        frame_bytes = piece->frame_bytes();
        if (stack) {
            munmap(stack_mapping, stack_mapping_size);
            stack_mapping = stack = nullptr;
        }
    }
    held.push_back(std::move(piece));
}

void Store::Impl::switch_when_ready(bool wait) {
    if (!awaiting) return;
    Optimiser& o = *module.impl()->optimiser;
    std::unique_lock lock(o.mutex);
    o.settle(wait);
    if (o.stopped && !o.busy()) awaiting = false;
    if (compiled) {
        for (; pieces_taken < o.pieces.size(); ++pieces_taken) take(o.pieces[pieces_taken]);
        return;
    }
    if (o.pieces.empty()) return;  // nothing yet, or ever
    awaiting = false;
    code = o.pieces.front();
    pieces_taken = 1;
    lock.unlock();
    const wasm::detail::InstanceState from = wasm::detail::instance_state(interp);
    // Instantiating again repeats only what the module itself defines (the
    // start function, which ran on the interpreter, does not run again);
    // then everything code can have changed since comes over.
    if (instantiate_compiled(*linker, false)) {
        compiled = false;
        code.reset();
        return;
    }
    if (from.memory && state.has_memory) {
        state.ctx.mem_size = from.memory->size;
        move_memory(from.memory->data, state.ctx.mem, from.memory->size);
    }
    for (std::size_t i = 0; i < from.globals.size() && i < globals.size(); ++i) globals[i] = from.globals[i];
    for (std::size_t i = 0; i < from.data_dropped.size() && i < state.data_segments.size(); ++i) {
        if (from.data_dropped[i]) {
            state.data_segments[i].dropped = true;
            state.data_segments[i].bytes.clear();
        }
    }
    // Nothing of the interpreter's instance is used from here on: its memory
    // (emptied above) and tables go now, not when the plugin does.
    interp = wasm::Store(wasm::Engine(wasm::Config{state.metered}), data);
}

void Store::Impl::ask_for_hot_functions() {
    if (!awaiting || !compiled) return;
    Optimiser& o = *module.impl()->optimiser;
    std::lock_guard lock(o.mutex);
    if (o.whole || o.stopped || o.busy()) return;
    // The hottest first, a batch of about this many operators at a time:
    // small enough to be back within moments, so that the loop that runs
    // most runs optimised early.
    constexpr std::uint64_t kBatchOperators = 4000;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hot;
    for (std::size_t f = o.nimports; f < o.nfuncs; ++f) {
        if (o.state[f] == Optimiser::kWaiting && heat[f] > 0) hot.emplace_back(heat[f], static_cast<std::uint32_t>(f));
    }
    if (hot.empty()) return;
    std::sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::uint32_t> batch;
    std::uint64_t operators = 0;
    for (const auto& [h, f] : hot) {
        if (!batch.empty() && operators + o.operators[f] > kBatchOperators) break;
        batch.push_back(f);
        operators += o.operators[f] + 1;
    }
    o.submit(std::move(batch));
}

bool Store::finish_compiling() {
    Impl& I = *impl_;
    if (I.awaiting) {
        Optimiser& o = *I.module.impl()->optimiser;
        std::lock_guard lock(o.mutex);
        o.settle(true);
        // Every function still waiting, at once.
        if (!o.whole && !o.stopped) {
            std::vector<std::uint32_t> rest;
            for (std::size_t f = o.nimports; f < o.nfuncs; ++f) {
                if (o.state[f] == Optimiser::kWaiting) rest.push_back(static_cast<std::uint32_t>(f));
            }
            if (!rest.empty()) {
                o.submit(std::move(rest));
                o.settle(true);
            }
        }
    }
    I.switch_when_ready(false);
    return I.compiled;
}
void Store::await_compile() { impl_->switch_when_ready(true); }
bool Store::compiling() const {
    const Impl& I = *impl_;
    if (!I.awaiting) return false;
    Optimiser& o = *I.module.impl()->optimiser;
    std::lock_guard lock(o.mutex);
    o.settle(false);
    return o.busy() || (!I.compiled && !o.stopped);
}
void Store::stop_compiling() {
    Impl& I = *impl_;
    if (!I.awaiting) return;
    I.awaiting = false;
    Optimiser& o = *I.module.impl()->optimiser;
    std::lock_guard lock(o.mutex);
    o.stop();
}
const std::string& Store::fallback_reason() const { return impl_->module.fallback_reason(); }
std::string Store::background_failure() const { return impl_->module.background_failure(); }

Error Store::Impl::fill_tables() {
    const wabt::Module& m = *module.impl()->ir;
    const auto& type_ids = module.impl()->type_ids;
    for (const auto* seg : m.elem_segments) {
        const std::uint32_t table = seg->table_var.index();
        const std::uint32_t offset = static_cast<std::uint32_t>(*const_value(seg->offset));
        if (table >= tables.size()) return std::string("instantiation failed: no such table");
        const std::uint64_t n = seg->elem_exprs.size();
        const std::uint32_t size = static_cast<std::uint32_t>(tables[table].size);
        if (offset + n > size) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "out of bounds table access: elem segment is out of bounds: [%u, %" PRIu64
                          ") >= max value %u",
                          offset, offset + n, size);
            return std::string("instantiation failed: ") + buf;
        }
        for (std::uint64_t k = 0; k < n; ++k) {
            const wabt::Expr& ex = seg->elem_exprs[k].front();
            detail::TableEntry entry{detail::kNullType, 0};
            if (ex.type() == wabt::ExprType::RefFunc) {
                const std::uint32_t fi = wabt::cast<wabt::RefFuncExpr>(&ex)->var.index();
                const wabt::Func* f = m.funcs[fi];
                const wabt::Index ti = m.GetFuncTypeIndex(f->decl);
                entry.type = ti < type_ids.size() ? type_ids[ti] : detail::kNoType;
                entry.func = fi;
            }
            tables[table].entries[offset + k] = entry;
        }
    }
    return std::nullopt;
}

Error Store::Impl::instantiate_compiled(const Linker& linker, bool fresh) {
    Impl& I = *this;
    const wabt::Module& m = *module.impl()->ir;
    detail::StoreState& S = I.state;
    // Limits first, as the interpreter checks them, with its texts.
    if (m.tables.size() > MAX_TABLES) {
        return "resource limit: the module declares " + std::to_string(m.tables.size()) +
               " tables, more than the limit of " + std::to_string(MAX_TABLES);
    }
    for (const auto* mem : m.memories) {
        if (mem->page_limits.initial > MAX_MEMORY_PAGES) {
            return "resource limit: the memory declares " + std::to_string(mem->page_limits.initial) +
                   " pages, more than the limit of " + std::to_string(MAX_MEMORY_PAGES) + " pages (1 GiB)";
        }
    }
    for (const auto* t : m.tables) {
        if (t->elem_limits.initial > MAX_TABLE_ELEMENTS) {
            return "resource limit: a table declares " + std::to_string(t->elem_limits.initial) +
                   " elements, more than the limit of " + std::to_string(MAX_TABLE_ELEMENTS);
        }
    }
    // Imports: host functions only (other kinds run on the interpreter).
    for (const auto* imp : m.imports) {
        const auto* fi = wabt::dyn_cast<wabt::FuncImport>(imp);
        if (!fi) return "unknown import " + import_name(*imp) + ": only host functions can be imported";
        const HostFuncDef* def = linker.find(imp->module_name, imp->field_name);
        if (!def) return "unknown import " + import_name(*imp) + ": there is no such host function";
        FuncType declared = from_wabt(fi->func.decl.sig);
        if (declared != def->type) {
            return "import " + import_name(*imp) + " is declared as " + to_string(declared) +
                   " but the host function is " + to_string(def->type);
        }
        S.hosts.push_back(def);
    }

    if (!m.memories.empty()) {
        const wabt::Limits& l = m.memories[0]->page_limits;
        S.has_memory = true;
        S.max_pages = std::min<std::uint64_t>(l.has_max ? l.max : MAX_MEMORY_PAGES, MAX_MEMORY_PAGES);
        // Reserved up to the maximum, committed by the kernel page by page as
        // the guest touches it.
        I.mapping_size = std::max<std::size_t>(S.max_pages * WASM_PAGE_BYTES, 4096);
        I.mapping = mmap(nullptr, I.mapping_size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (I.mapping == MAP_FAILED) {
            I.mapping = nullptr;
            return std::string("instantiation failed: the linear memory could not be reserved");
        }
        S.ctx.mem = static_cast<std::uint8_t*>(I.mapping);
        S.ctx.mem_size = l.initial * WASM_PAGE_BYTES;
    }
    for (const auto* g : m.globals) I.globals.push_back(*const_value(g->init_expr));
    I.globals.push_back(0);
    S.ctx.globals = I.globals.data();

    for (const auto* t : m.tables) {
        Impl::TableMapping tm;
        const std::uint64_t n = t->elem_limits.initial;
        tm.bytes = std::max<std::size_t>(n * sizeof(detail::TableEntry), 1);
        tm.base = mmap(nullptr, tm.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (tm.base == MAP_FAILED) {
            tm.base = nullptr;
            return std::string("instantiation failed: a table could not be reserved");
        }
        I.tables.push_back(detail::TableRef{static_cast<detail::TableEntry*>(tm.base), n});
        I.table_entries.push_back(std::move(tm));
    }
    S.ctx.tables = I.tables.data();
    // The run's table, from the code that holds every function, and the
    // counts of what runs hot.
    I.table.assign(m.funcs.size(), nullptr);
    I.held.clear();
    I.frame_bytes = 0;
    I.take(I.code);
    S.ctx.funcs = I.table.data();
    I.heat.assign(m.funcs.size(), 0);
    S.ctx.heat = I.heat.data();

    // Element segments, then data segments, in order; the first out of
    // bounds fails the instantiation.
    if (auto err = I.fill_tables()) return err;
    for (const auto* seg : m.data_segments) {
        detail::DataSegment ds;
        if (seg->kind == wabt::SegmentKind::Active) {
            const std::uint64_t offset = static_cast<std::uint32_t>(*const_value(seg->offset));
            if (offset + seg->data.size() > S.ctx.mem_size) {
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "out of bounds memory access: data segment is out of bounds: [%" PRIu64 ", %" PRIu64
                              ") >= max value %" PRIu64,
                              offset, offset + seg->data.size(), S.ctx.mem_size);
                return std::string("instantiation failed: ") + buf;
            }
            if (fresh && !seg->data.empty()) std::memcpy(S.ctx.mem + offset, seg->data.data(), seg->data.size());
            ds.dropped = true;
        } else {
            ds.bytes = seg->data;
        }
        S.data_segments.push_back(std::move(ds));
    }
    for (const auto* e : m.exports) {
        if (e->kind == wabt::ExternalKind::Memory && e->name == "memory") S.memory_exported = S.has_memory;
    }
    I.compiled = true;
    if (fresh && !m.starts.empty()) {
        if (auto err = I.run(m.starts.front()->index(), "the start function", nullptr, nullptr)) return err;
    }
    return std::nullopt;
}

std::optional<Func> Store::get_func(std::string_view name, const FuncType& type) const {
    Impl& I = *impl_;
    if (!I.compiled && !I.dual()) return I.interp.get_func(name, type);
    // An instance that may move to compiled code names the export for both.
    std::optional<Func> interp;
    if (!I.compiled && !(interp = I.interp.get_func(name, type))) return std::nullopt;
    FuncType actual;
    auto f = find_export(I, name, &actual);
    if (!f || actual != type) return std::nullopt;
    I.funcs[f->index].interp = interp;
    return f;
}

std::optional<Func> Store::get_export(std::string_view name, FuncType* type) const {
    Impl& I = *impl_;
    if (!I.compiled) return std::nullopt;
    return find_export(I, name, type);
}

std::optional<Func> Store::find_export(Impl& I, std::string_view name, FuncType* type) {
    const wabt::Module& m = *I.module.impl()->ir;
    for (const auto* e : m.exports) {
        if (e->name != name || e->kind != wabt::ExternalKind::Func) continue;
        const std::uint32_t idx = e->var.index();
        if (type) *type = from_wabt(m.funcs[idx]->decl.sig);
        I.funcs.push_back(Impl::Export{idx, "\"" + std::string(name) + "\"", std::nullopt});
        return Func{static_cast<std::uint32_t>(I.funcs.size() - 1)};
    }
    return std::nullopt;
}

Error Store::call(Func func, const Val* args, Val* results) {
    Impl& I = *impl_;
    I.switch_when_ready(false);
    if (!I.compiled) {
        if (!I.dual()) return I.interp.call(func, args, results);
        if (func.index >= I.funcs.size() || !I.funcs[func.index].interp) return std::string("no such function");
        return I.interp.call(*I.funcs[func.index].interp, args, results);
    }
    if (func.index >= I.funcs.size()) return std::string("no such function");
    const auto& ex = I.funcs[func.index];
    const wabt::FuncSignature& sig = I.module.impl()->ir->funcs[ex.func]->decl.sig;
    std::uint64_t raw_args[MAX_HOST_PARAMS + 1] = {};
    if (sig.param_types.size() > MAX_HOST_PARAMS) return std::string("too many parameters");
    if (sig.result_types.size() > kMaxResults) return std::string("too many results");
    for (std::size_t i = 0; i < sig.param_types.size(); ++i) {
        raw_args[i] = static_cast<std::uint32_t>(args[i].i32);
    }
    std::uint64_t raw_result[kMaxResults] = {};
    Error err = I.run(ex.func, ex.name, raw_args, raw_result);
    // What ran hot on the baseline's code goes to the optimiser first.
    I.ask_for_hot_functions();
    if (err) return err;
    for (std::size_t i = 0; results && i < sig.result_types.size(); ++i) {
        results[i].i32 = static_cast<std::int32_t>(raw_result[i]);
    }
    return std::nullopt;
}

Error Store::call_raw(Func func, const std::uint64_t* args, std::uint64_t* results) {
    Impl& I = *impl_;
    if (!I.compiled || func.index >= I.funcs.size()) return std::string("no such function");
    const auto& ex = I.funcs[func.index];
    return I.run(ex.func, ex.name, args, results);
}

std::vector<std::string> Store::function_exports() const {
    std::vector<std::string> out;
    if (!impl_->compiled) return out;
    for (const auto* e : impl_->module.impl()->ir->exports) {
        if (e->kind == wabt::ExternalKind::Func) out.push_back(e->name);
    }
    return out;
}

std::optional<std::pair<ValType, std::uint64_t>> Store::global(std::string_view name) const {
    const Impl& I = *impl_;
    if (!I.compiled) return std::nullopt;
    const wabt::Module& m = *I.module.impl()->ir;
    for (const auto* e : m.exports) {
        if (e->name != name || e->kind != wabt::ExternalKind::Global) continue;
        const std::uint32_t idx = e->var.index();
        return std::make_pair(from_wabt(m.globals[idx]->type), I.globals[idx]);
    }
    return std::nullopt;
}

std::optional<MemoryView> Store::memory() const {
    const Impl& I = *impl_;
    if (!I.compiled) return I.interp.memory();
    return I.state.memory_view();
}

}  // namespace engine_plugins::wasm::jit
