// The optimising tiers' compile driver: a module's functions in chunks
// translated to IR, run through a short pass pipeline, compiled to objects a
// few at a time, and gathered into one code image.

#include "compile.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <llvm/ADT/StringMap.h>
#include <llvm/MC/SubtargetFeature.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/Host.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassInstrumentation.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Pass.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/SmallVectorMemoryBuffer.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

#include <wabt/ir.h>

#include "object_image.hpp"
#include "translate.hpp"
#include "../jit/budget.hpp"
#include "../jit/limits.hpp"
#include "engine_plugins/fuel_costs.hpp"

namespace engine_plugins::wasm::jit::detail {

namespace {

void init_llvm() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loop strength reduction spends most of the optimised tier's time
        // on the fuel and bounds checks our code carries (its induction
        // variable analysis walks every dominating check) and bought nothing
        // measurable on the kernels. The option is LLVM's own, of this
        // process's copy of LLVM (the GL driver has its own).
        auto& options = llvm::cl::getRegisteredOptions();
        if (auto it = options.find("disable-lsr"); it != options.end()) {
            static_cast<llvm::cl::opt<bool>*>(it->second)->setValue(true);
        }
        llvm::InitializeNativeTarget();
        llvm::InitializeNativeTargetAsmPrinter();
    });
}

[[noreturn]] void unsupported(const std::string& what) { throw Unsupported(what); }

// This machine, which the code is made for: the compile process runs where
// the code will.
struct HostTarget {
    const llvm::Target* target = nullptr;
    std::string triple, cpu, features;
};
HostTarget host_target() {
    HostTarget h;
    h.triple = llvm::sys::getProcessTriple();
    std::string error;
    h.target = llvm::TargetRegistry::lookupTarget(h.triple, error);
    if (!h.target) throw std::runtime_error("code generation failed: " + error);
    h.cpu = llvm::sys::getHostCPUName().str();
    llvm::StringMap<bool> host_features;
    llvm::SubtargetFeatures features;
    if (llvm::sys::getHostCPUFeatures(host_features)) {
        for (const auto& f : host_features) features.AddFeature(f.first(), f.second);
    }
    h.features = features.getString();
    return h;
}

// How a part is compiled: the optimised tier's full pipeline, its light one
// for the functions of a request past its full budget, or the quick tier.
enum class Treatment : std::uint8_t { Full, Light, Quick };

// Locals stay in the frame on the quick tier: promoting them to registers
// costs time that grows with locals times joins.
const char* const kQuickPipeline = "function(early-cse,simplifycfg)";
// Locals in registers and the redundant reads of the context and the
// counters gone, the backend's quick level after it: most of what the full
// pipeline buys on ordinary code, at a fifth of its time.
const char* const kLightPipeline = "function(sroa,early-cse,simplifycfg)";
// Modules of more operators than this get the quick tier under Tier::BySize.
constexpr std::uint64_t kQuickTierOperators = 400;
// Operators per chunk compiled as one object.
constexpr std::uint64_t kOperatorsPerPart = 1500;
constexpr unsigned kMaxCompileThreads = 8;
const char* const kPipeline =
    "function(sroa,early-cse<memssa>,instcombine,simplifycfg,loop(loop-rotate),loop-mssa(licm),gvn,instcombine,"
    "simplifycfg)";

[[noreturn]] void fail(llvm::Error err) {
    std::string text;
    llvm::raw_string_ostream os(text);
    os << err;
    throw std::runtime_error("code generation failed: " + os.str());
}

template <typename T>
T take(llvm::Expected<T> v) {
    if (!v) fail(v.takeError());
    return std::move(*v);
}

// Stops machine code generation early once a compile is cancelled. It runs
// after each function's machine code is emitted; from then on the bodies of
// the functions not reached yet are left empty, so the rest of the part takes
// no time, and the caller throws the object away.
class CancelPoint final : public llvm::FunctionPass {
public:
    static char ID;
    explicit CancelPoint(const CompileControl* control) : llvm::FunctionPass(ID), control_(control) {}
    bool runOnFunction(llvm::Function& f) override {
        if (done_ || !is_cancelled(control_)) return false;
        done_ = true;
        llvm::Module& m = *f.getParent();
        bool after = false;
        for (llvm::Function& g : m) {
            if (&g == &f) {
                after = true;
                continue;
            }
            if (!after || g.isDeclaration()) continue;
            for (llvm::BasicBlock& bb : g) bb.dropAllReferences();
            while (!g.empty()) g.begin()->eraseFromParent();
            new llvm::UnreachableInst(g.getContext(), llvm::BasicBlock::Create(g.getContext(), "", &g));
        }
        return true;
    }

private:
    const CompileControl* control_;
    bool done_ = false;
};
char CancelPoint::ID = 0;

// Chunks compiled at the same time across every module being compiled, so
// that memory stays bounded by what a few chunks need, however many plugins
// compile at once.
class CompileSlots {
public:
    CompileSlots() : free_(std::max(1u, std::min(kMaxCompileThreads, std::thread::hardware_concurrency()))) {}
    // False when cancelled while waiting.
    bool acquire(const CompileControl* control) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (is_cancelled(control)) return false;
            if (free_ > 0) {
                --free_;
                return true;
            }
            freed_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

CompileSlots& compile_slots() {
    static CompileSlots* slots = new CompileSlots();  // compiles may run during exit
    return *slots;
}

// One chunk of a module: its functions compiled together into an object.
struct PartResult {
    std::unique_ptr<llvm::MemoryBuffer> object;
    std::exception_ptr error;
};

void compile_part(const wabt::Module& module, const ModuleFacts& facts, bool metered, Treatment treatment,
                  const std::vector<bool>& defined, const HostTarget& host, const CompileControl* control,
                  PartResult* out) {
    auto poll = [control] { throw_if_cancelled(control); };
    try {
        llvm::LLVMContext C;
        // Names only help reading the IR; making them unique costs time.
        C.setDiscardValueNames(true);
        llvm::Module M("wasm", C);
        {
            translate_part(module, facts, metered, C, M, defined, control);
        }
        poll();
        std::string verify;
        llvm::raw_string_ostream vs(verify);
        if (llvm::verifyModule(M, &vs)) throw std::runtime_error("code generation failed: " + vs.str());

        llvm::TargetOptions options;
        // Each function's frame size, for sizing the stack compiled code runs on.
        options.EmitStackSizeSection = true;
        // Direct calls between the module's functions and offsets from the
        // instruction pointer for its data: the image sits in one mapping.
        std::unique_ptr<llvm::TargetMachine> tm(host.target->createTargetMachine(
            host.triple, host.cpu, host.features, options, llvm::Reloc::PIC_, llvm::CodeModel::Small,
            treatment == Treatment::Full ? llvm::CodeGenOpt::Less : llvm::CodeGenOpt::None));
        if (!tm) throw std::runtime_error("code generation failed: no target machine");
        M.setDataLayout(tm->createDataLayout());
        M.setTargetTriple(tm->getTargetTriple().str());
        {
            llvm::LoopAnalysisManager lam;
            llvm::FunctionAnalysisManager fam;
            llvm::CGSCCAnalysisManager cgam;
            llvm::ModuleAnalysisManager mam;
            llvm::PassInstrumentationCallbacks pic;
            // A cancelled compile skips every pass it has not run yet.
            pic.registerShouldRunOptionalPassCallback([control](llvm::StringRef, llvm::Any) {
                return !is_cancelled(control);
            });
            llvm::PassBuilder pb(tm.get(), llvm::PipelineTuningOptions(), llvm::None, &pic);
            pb.registerModuleAnalyses(mam);
            pb.registerCGSCCAnalyses(cgam);
            pb.registerFunctionAnalyses(fam);
            pb.registerLoopAnalyses(lam);
            pb.crossRegisterProxies(lam, fam, cgam, mam);
            // A short pipeline: the fuel counter threads through every block, and
            // the loop passes of the default levels (induction variable rewriting
            // above all) take time that grows far faster than the code does.
            llvm::ModulePassManager mpm;
            const char* pipeline = treatment == Treatment::Full    ? kPipeline
                                   : treatment == Treatment::Light ? kLightPipeline
                                                                   : kQuickPipeline;
            if (auto err = pb.parsePassPipeline(mpm, pipeline)) fail(std::move(err));
            mpm.run(M, mam);
        }
        poll();
        llvm::SmallVector<char, 0> object;
        {
            llvm::raw_svector_ostream os(object);
            llvm::legacy::PassManager pm;
            llvm::MCContext* mc = nullptr;
            if (tm->addPassesToEmitMC(pm, mc, os)) throw std::runtime_error("code generation failed: no object emitter");
            pm.add(new CancelPoint(control));
            pm.run(M);
        }
        poll();
        out->object = std::make_unique<llvm::SmallVectorMemoryBuffer>(std::move(object), "wasm-part");
    } catch (...) {
        out->error = std::current_exception();
    }
}


}  // namespace


CodeImage compile_image(const wabt::Module& module, bool metered, const std::vector<std::uint32_t>& functions,
                        Tier tier, const CompileControl* control) {
    init_llvm();
    const ModuleMeasure mm = measure_module(module);
    if (std::string why = over_budget(module, mm); !why.empty()) unsupported(why);
    if (tier == Tier::Baseline) throw std::logic_error("the baseline is not an LLVM tier");
    const std::size_t nfuncs = module.funcs.size();
    std::vector<std::uint32_t> chosen = functions;
    if (chosen.empty()) {
        for (std::size_t i = module.num_func_imports; i < nfuncs; ++i) chosen.push_back(static_cast<std::uint32_t>(i));
    }
    bool fits = true;
    std::uint64_t operators = 0;
    for (std::uint32_t f : chosen) {
        if (f < module.num_func_imports || f >= nfuncs) unsupported("a request for a function the module does not define");
        fits = fits && optimisable(mm.functions[f]);
        operators += mm.functions[f].operators + 1;
    }
    // Large modules get the quick tier: the optimiser and the backend at
    // their default levels take time far beyond linear in a big function.
    if (tier == Tier::Optimised && !fits) unsupported("the module is beyond what the optimiser takes in bounded time");
    const bool quick = tier == Tier::Quick || !fits || (tier == Tier::BySize && operators > kQuickTierOperators);

    // The functions the full pipeline takes: the request's first ones (the
    // hottest) up to its budget of operators, and always the first.
    std::vector<bool> full(nfuncs, false);
    if (!quick) {
        std::uint64_t spent = 0;
        for (std::uint32_t f : chosen) {
            if (full[f]) continue;
            const std::uint64_t ops = mm.functions[f].operators + 1;
            if (spent > 0 && spent + ops > kFullyOptimisedOperators) break;
            full[f] = true;
            spent += ops;
        }
    }
    // Chunks of functions of one treatment in index order (a caller and its
    // callees tend to sit near each other), each of about kOperatorsPerPart
    // operators: chunks are compiled a few at a time, so memory stays
    // bounded by what a few need. The fully optimised ones come first: they
    // take longest.
    std::vector<std::vector<bool>> parts;
    std::vector<Treatment> treatments;
    {
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
        const Treatment rest = quick ? Treatment::Quick : Treatment::Light;
        for (const Treatment t : {Treatment::Full, rest}) {
            std::uint64_t in_part = 0;
            bool started = false;
            for (std::uint32_t f : chosen) {
                if ((t == Treatment::Full) != full[f]) continue;
                const std::uint64_t ops = mm.functions[f].operators + 1;
                if (!started || (in_part > 0 && in_part + ops > kOperatorsPerPart)) {
                    parts.emplace_back(nfuncs, false);
                    treatments.push_back(t);
                    in_part = 0;
                    started = true;
                }
                parts.back()[f] = true;
                in_part += ops;
            }
        }
        if (parts.empty()) {  // the imports alone
            parts.emplace_back(nfuncs, false);
            treatments.push_back(quick ? Treatment::Quick : Treatment::Full);
        }
    }

    const HostTarget host = host_target();
    const ModuleFacts facts = module_facts(module);
    const unsigned nparts = static_cast<unsigned>(parts.size());
    std::vector<PartResult> results(nparts);
    {
        std::atomic<unsigned> next{0};
        std::atomic<bool> failed{false};
        auto work = [&] {
            for (;;) {
                const unsigned p = next.fetch_add(1);
                if (p >= nparts || failed.load()) return;
                if (!compile_slots().acquire(control)) {
                    results[p].error = std::make_exception_ptr(Cancelled());
                    failed = true;
                    return;
                }
                compile_part(module, facts, metered, treatments[p], parts[p], host, control, &results[p]);
                compile_slots().release();
                if (results[p].error) failed = true;
            }
        };
        const unsigned threads = std::max(1u, std::min({kMaxCompileThreads, std::thread::hardware_concurrency(), nparts}));
        std::vector<std::thread> workers;
        for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
        work();
        for (auto& w : workers) w.join();
    }
    throw_if_cancelled(control);
    // A part the compiler does not handle sends the module to the
    // interpreter, whatever else failed.
    for (auto& r : results) {
        if (!r.error) continue;
        try {
            std::rethrow_exception(r.error);
        } catch (const Unsupported&) {
            throw;
        } catch (...) {
        }
    }
    CodeImage image;
    image.quick = quick;
    image.functions.assign(nfuncs, std::nullopt);
    for (auto& r : results) {
        if (r.error) std::rethrow_exception(r.error);
        add_object(*r.object, image);
        r.object.reset();
    }
    // Room for the return address and alignment beside each frame.
    image.frame_bytes += 64;
    // Frames too large for a sane stack stay on the interpreter.
    if (image.frame_bytes * (MAX_CALL_DEPTH + 1) > kMaxJitStack) {
        unsupported("function frames too large for the compiled stack");
    }
    return image;
}

}  // namespace engine_plugins::wasm::jit::detail
