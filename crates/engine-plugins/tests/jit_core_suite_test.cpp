// The WebAssembly core test suite on the compiling engine: every command of
// every script that wast2json makes of the suite's .wast files, on each
// tier. Every action runs on the interpreter too, which the tier must match
// to the bit of each result, the text of each trap and the unit of fuel;
// a trap must also be the one the suite expects.
//
// What cannot run here is counted apart from failures, with its reason:
// modules that import anything but functions (the plugin store links host
// functions only, so the suite's "spectest" memory, table and globals and
// other registered modules cannot be imported), and modules that run on the
// interpreter because the compiler does not handle what they use.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_plugins/wasm_jit.hpp"

namespace {

namespace fs = std::filesystem;
namespace wasm = engine_plugins::wasm;
namespace jit = engine_plugins::wasm::jit;
using nlohmann::json;

// Assertions of ours that fail, per file, with the reason. A change in these
// counts (either way) fails the test, so the list stays true.
const char* const kCustomSections =
    "malformed custom sections are accepted: the shared reader skips a broken custom section on purpose";
const char* const kCrossModuleState =
    "assertions on state that another module writes through an imported table or memory; that module cannot "
    "be linked into a plugin store, so the state is not written";
// Maps a script's stem to the exact failure count expected and its reason. Any script not listed
// must have no failures, and a count that drops also fails the test.
const std::map<std::string, std::pair<int, const char*>> kKnownFailures = {
    {"binary-leb128", {2, kCustomSections}},
    {"custom", {2, kCustomSections}},
    {"utf8-custom-section-id", {176, kCustomSections}},
    {"elem", {5, kCrossModuleState}},
    {"linking", {10, kCrossModuleState}},
};

// The error code turns a missing directory into an empty list rather than an exception. Sorting
// keeps the order of test instances the same from run to run.
std::vector<std::string> suite_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(QV_WASM_TESTSUITE, ec)) {
        if (e.path().extension() == ".wast") out.push_back(e.path().stem().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// spectest's functions: print, print_i32, print_f32, print_i32_f32 (the
// ones of i64 and f64 cannot be host functions of ours).
void host_nop(wasm::Caller&, const wasm::Val*, wasm::Val*) {}

// Built once on first use and shared by every tier instance and interpreter instance, so both
// sides link exactly the same host functions. Each signature is given as {params, results}.
const wasm::Linker& spectest_linker() {
    static const wasm::Linker linker = [] {
        wasm::Linker l;
        using V = wasm::ValType;
        l.define("spectest", "print", {}, host_nop);
        l.define("spectest", "print_i32", {{V::I32}, {}}, host_nop);
        l.define("spectest", "print_f32", {{V::F32}, {}}, host_nop);
        l.define("spectest", "print_i32_f32", {{V::I32, V::F32}, {}}, host_nop);
        return l;
    }();
    return linker;
}

// The suite's trap texts in this engine's words. A trap's text must begin
// with them: a trap of the wrong kind fails as surely as no trap.
std::string trap_text_here(const std::string& suite) {
    // A suite text is matched by prefix. For example, "undefined element" becomes "undefined table
    // index". A text that matches no entry, such as "integer divide by zero", is returned
    // unchanged and must then appear verbatim in the engine's trap.
    static const std::map<std::string, std::string> words = {
        {"unreachable", "unreachable executed"},
        {"undefined element", "undefined table index"},
        {"uninitialized element", "uninitialized table element"},
        {"indirect call type mismatch", "indirect call signature mismatch"},
    };
    for (const auto& [theirs, ours] : words) {
        if (suite.rfind(theirs, 0) == 0) return ours;
    }
    return suite;
}

// The "value" field holds the raw bits as an unsigned decimal string, for floats as well as
// integers.
std::uint64_t parse_bits(const json& v) { return std::stoull(v.at("value").get<std::string>()); }

// NaN cases ignore the sign bit. A canonical NaN has all exponent bits set and only the top
// mantissa bit. An arithmetic NaN needs all exponent bits and the quiet bit, with other mantissa
// bits free, so f32 0xFFC00001 is arithmetic but not canonical. For i32 only the low 32 bits of
// the slot are compared.
bool value_matches(const json& expected, std::uint64_t bits) {
    const std::string type = expected.at("type");
    const std::string text = expected.value("value", "");
    if (type == "f32") {
        const auto b = static_cast<std::uint32_t>(bits);
        if (text == "nan:canonical") return (b & 0x7FFFFFFFu) == 0x7FC00000u;
        if (text == "nan:arithmetic") return (b & 0x7F800000u) == 0x7F800000u && (b & 0x00400000u);
        return b == static_cast<std::uint32_t>(std::stoull(text));
    }
    if (type == "f64") {
        if (text == "nan:canonical") return (bits & 0x7FFFFFFFFFFFFFFFull) == 0x7FF8000000000000ull;
        if (text == "nan:arithmetic") return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & (1ull << 51));
        return bits == std::stoull(text);
    }
    if (type == "i32") return static_cast<std::uint32_t>(bits) == static_cast<std::uint32_t>(std::stoull(text));
    if (type == "i64") return bits == std::stoull(text);
    return false;  // references and vectors are not compared here
}

// Counts for one script on one tier. The not_run map is keyed by reason, so each skip reason is
// reported with how often it occurred.
struct Tally {
    int passed = 0;
    int failed = 0;
    std::map<std::string, int> not_run;
    std::vector<std::string> failures;
    int compiled_modules = 0;
    int fallback_modules = 0;
    std::set<std::string> fallback_reasons;
};

// Set usable only when load succeeded. For an unusable instance, act_on reports skip_reason in
// place of running the action.
struct Instance {
    jit::Module module;
    std::unique_ptr<jit::Store> store;
    // The same module on the interpreter, which every action runs on too:
    // what a tier gives must be what the interpreter gives, to the bit, the
    // text and the unit of fuel.
    wasm::Module ref_module;
    std::unique_ptr<wasm::Store> ref_store;
    bool usable = false;
    std::string skip_reason;
};

class Runner {
public:
    // One compiling engine and one interpreter engine serve every module of the script.
    Runner(const fs::path& dir, Tally& tally, jit::Tier tier)
        : dir_(dir),
          t_(tally),
          engine_(wasm::Config{true}, tier),
          interp_(wasm::Config{true}) {}

    // Commands run in script order because current_ and named_ carry over from one command to the
    // next.
    void run(const json& script) {
        for (const json& c : script.at("commands")) command(c);
    }

private:
    // Paths are relative to the directory where wast2json wrote its outputs. A missing file yields
    // an empty vector.
    std::vector<std::uint8_t> read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void fail(const json& c, const std::string& why) {
        ++t_.failed;
        t_.failures.push_back("line " + std::to_string(c.value("line", 0)) + ": " + why);
    }
    void skip(const std::string& why) { ++t_.not_run[why]; }

    // Returns an error text, or nullopt once both sides are instantiated. A tier compile error is
    // returned at once. Otherwise the module is counted as compiled or fallen back, instantiated
    // on the tier, then compiled and instantiated on the interpreter. The two link results must
    // match, with "ok" standing for success on either side, or the mismatch itself becomes the
    // error.
    std::optional<std::string> load(const std::string& file, Instance* inst) {
        auto bytes = read(file);
        if (auto err = engine_.compile(bytes.data(), bytes.size(), &inst->module)) return *err;
        if (inst->module.compiled()) {
            ++t_.compiled_modules;
        } else {
            ++t_.fallback_modules;
            t_.fallback_reasons.insert(inst->module.fallback_reason());
        }
        inst->store = std::make_unique<jit::Store>(engine_, nullptr);
        inst->store->set_fuel(kFuel);
        auto err = inst->store->instantiate(inst->module, spectest_linker());
        // The interpreter's instance: it fails to link where the tier does.
        inst->ref_store = std::make_unique<wasm::Store>(interp_, nullptr);
        inst->ref_store->set_fuel(kFuel);
        wasm::Error ref_err = interp_.compile(bytes.data(), bytes.size(), &inst->ref_module);
        if (!ref_err) ref_err = inst->ref_store->instantiate(inst->ref_module, spectest_linker());
        if (ref_err.value_or("ok") != err.value_or("ok")) {
            return "linked with \"" + err.value_or("ok") + "\", on the interpreter \"" + ref_err.value_or("ok") + "\"";
        }
        if (err) return "link: " + *err;
        return std::nullopt;
    }

    // A named action looks its module up in named_, and an unknown name gives nullptr. An unnamed
    // action uses the latest module, which is null before the first module command.
    Instance* target(const json& action) {
        if (action.contains("module")) {
            auto it = named_.find(action.at("module").get<std::string>());
            return it == named_.end() ? nullptr : it->second;
        }
        return current_;
    }

    // Runs an action: nullopt when it could not run here (skipped).
    struct Outcome {
        wasm::Error error;
        std::vector<std::uint64_t> results;
        std::uint64_t fuel = 0;
    };
    // Runs an action on the tier and on the interpreter; when they end
    // otherwise, the command fails with how (and nullopt is returned).
    std::optional<Outcome> act(const json& c) {
        // A "get" action is read on the tier only. When the tier side is skipped, nullopt is
        // returned without a failure, because act_on has already recorded the skip.
        const json& action = c.at("action");
        auto out = act_on(action, false);
        if (!out || action.at("type") == "get") return out;
        auto ref = act_on(action, true);
        if (!ref) {
            fail(c, "ran on the tier only");
            return std::nullopt;
        }
        std::string differ;
        // The error text is checked first, then results, then fuel left. Only the first difference
        // found is reported.
        if (out->error.value_or("ok") != ref->error.value_or("ok")) {
            differ = "ends with \"" + out->error.value_or("ok") + "\", the interpreter with \"" +
                     ref->error.value_or("ok") + "\"";
        } else if (out->results != ref->results) {
            differ = "results differ from the interpreter's";
        } else if (out->fuel != ref->fuel) {
            differ = "leaves " + std::to_string(out->fuel) + " fuel, the interpreter " + std::to_string(ref->fuel);
        }
        if (!differ.empty()) {
            fail(c, action.at("field").get<std::string>() + ": " + differ);
            return std::nullopt;
        }
        return out;
    }
    // Only the tier side (on_interpreter false) records skips, so each skipped action is counted
    // once. Modules whose store fell back to the interpreter are skipped, since comparing the
    // interpreter with itself shows nothing.
    std::optional<Outcome> act_on(const json& action, bool on_interpreter) {
        Instance* inst = target(action);
        if (!inst || !inst->usable) {
            if (!on_interpreter) skip(inst ? inst->skip_reason : "the module could not be loaded");
            return std::nullopt;
        }
        if (!inst->store->compiled()) {
            if (!on_interpreter) skip("the module runs on the interpreter");
            return std::nullopt;
        }
        jit::Store& store = *inst->store;
        wasm::Store& ref = *inst->ref_store;
        const std::string field = action.at("field");
        Outcome out;
        if (action.at("type") == "get") {
            auto g = store.global(field);
            if (!g) {
                out.error = "no global " + field;
            } else {
                // The global's second member is taken as its raw bits, the same form parse_bits
                // gives.
                out.results.push_back(g->second);
            }
            return out;
        }
        std::vector<std::uint64_t> args;
        for (const json& a : action.at("args")) {
            const std::string type = a.at("type");
            if (type != "i32" && type != "i64" && type != "f32" && type != "f64") {
                if (!on_interpreter) skip("reference or vector arguments");
                return std::nullopt;
            }
            args.push_back(parse_bits(a));
        }
        wasm::FuncType type;
        auto f = on_interpreter ? ref.get_export(field, &type) : store.get_export(field, &type);
        if (!f) {
            out.error = "no export " + field;
            return out;
        }
        for (auto r : type.results) {
            if (r != wasm::ValType::I32 && r != wasm::ValType::I64 && r != wasm::ValType::F32 && r != wasm::ValType::F64) {
                if (!on_interpreter) skip("reference or vector results");
                return std::nullopt;
            }
        }
        // At least one slot is allocated so the call always has somewhere to write. A function
        // with no results gets one slot here, and the vector is cut back to zero after the call.
        out.results.assign(std::max<std::size_t>(type.results.size(), 1), 0);
        if (on_interpreter) {
            // Fuel is reset before each call, so the fuel left reflects this call alone and not
            // the actions that came before it.
            ref.set_fuel(kFuel);
            out.error = ref.call_raw(*f, args.data(), out.results.data());
            out.fuel = ref.fuel();
        } else {
            store.set_fuel(kFuel);
            out.error = store.call_raw(*f, args.data(), out.results.data());
            out.fuel = store.fuel();
        }
        out.results.resize(type.results.size());
        return out;
    }

    void command(const json& c) {
        const std::string type = c.at("type");
        if (type == "module") {
            // Each instance is owned by instances_, so the raw pointers in current_ and named_
            // stay valid for the whole script. current_ points to the new module even if it fails
            // to load, so later actions on it are skipped with its reason.
            instances_.push_back(std::make_unique<Instance>());
            Instance* inst = instances_.back().get();
            current_ = inst;
            if (c.contains("name")) named_[c.at("name")] = inst;
            auto err = load(c.at("filename"), inst);
            if (!err) {
                inst->usable = true;
                ++t_.passed;
            } else if (err->find("only host functions can be imported") != std::string::npos ||
                       err->find("there is no such host function") != std::string::npos ||
                       err->find("is declared as") != std::string::npos) {
                inst->skip_reason = "imports other than the host functions of spectest";
                skip(inst->skip_reason);
            } else {
                inst->skip_reason = "the module failed to load";
                fail(c, "module " + c.at("filename").get<std::string>() + ": " + *err);
            }
        } else if (type == "register") {
            // Registered modules cannot be imported into a plugin store.
            if (c.contains("name")) named_[c.at("as")] = named_[c.at("name")];
        } else if (type == "assert_return" || type == "action") {
            auto out = act(c);
            if (!out) return;
            if (out->error) return fail(c, "unexpected failure: " + *out->error);
            const json expected = c.value("expected", json::array());
            // The number of expected values must equal the callee's result count.
            if (expected.size() != out->results.size()) return fail(c, "result count");
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Any reference or vector result skips the whole command, so it is not counted as
                // passed even when earlier values matched.
                if (expected[i].at("type") != "i32" && expected[i].at("type") != "i64" &&
                    expected[i].at("type") != "f32" && expected[i].at("type") != "f64") {
                    return skip("reference or vector results");
                }
                if (!value_matches(expected[i], out->results[i])) {
                    return fail(c, c.at("action").at("field").get<std::string>() + ": result " +
                                       std::to_string(out->results[i]) + " expected " + expected[i].dump());
                }
            }
            ++t_.passed;
        } else if (type == "assert_trap" || type == "assert_exhaustion") {
            auto out = act(c);
            if (!out) return;
            if (!out->error) return fail(c, "no trap, expected " + c.value("text", std::string()));
            const bool exhaustion = out->error->find("call stack exhausted") != std::string::npos;
            // A trap error reads like `trap in "f": integer divide by zero`. It must begin with
            // "trap in ", and "call stack exhausted" must appear exactly when the command is
            // assert_exhaustion. The text after `": ` must then start with the translated suite
            // text.
            if (out->error->rfind("trap in ", 0) != 0) return fail(c, "not a trap: " + *out->error);
            if ((type == "assert_exhaustion") != exhaustion) return fail(c, "wrong trap: " + *out->error);
            const std::string said = out->error->substr(out->error->find("\": ") + 3);
            const std::string expected = trap_text_here(c.value("text", std::string()));
            if (said.rfind(expected, 0) != 0) return fail(c, "trap \"" + said + "\", expected \"" + expected + "\"");
            ++t_.passed;
        } else if (type == "assert_invalid" || type == "assert_malformed") {
            auto bytes = read(c.at("filename"));
            jit::Module m;
            // Passes on any compile error from the tier. The error text is not compared with the
            // suite's.
            if (engine_.compile(bytes.data(), bytes.size(), &m)) {
                ++t_.passed;
            } else {
                fail(c, "accepted an invalid module " + c.at("filename").get<std::string>());
            }
        } else if (type == "assert_unlinkable" || type == "assert_uninstantiable") {
            Instance inst;
            // Any error from load passes, including a link result that differs between tier and
            // interpreter. These modules are also counted in the compiled and fallback totals.
            if (load(c.at("filename"), &inst)) {
                ++t_.passed;
            } else {
                fail(c, "instantiated " + c.at("filename").get<std::string>());
            }
        } else {
            skip("command " + type);
        }
    }

    // Set before each instantiation and before each call on both sides.
    static constexpr std::uint64_t kFuel = 10'000'000'000ull;
    fs::path dir_;
    Tally& t_;
    jit::Engine engine_;
    wasm::Engine interp_;
    std::vector<std::unique_ptr<Instance>> instances_;
    Instance* current_ = nullptr;
    std::map<std::string, Instance*> named_;
};

// Every tier other than Baseline and Quick is named "optimised". The name goes into both the work
// directory and the test name.
const char* tier_suffix(jit::Tier tier) {
    switch (tier) {
        case jit::Tier::Baseline: return "baseline";
        case jit::Tier::Quick: return "quick";
        default: return "optimised";
    }
}

// Every tier the plugin host runs code on.
class CoreSuite : public ::testing::TestWithParam<std::tuple<std::string, jit::Tier>> {};

TEST_P(CoreSuite, RunsEveryCommand) {
    const std::string name = std::get<0>(GetParam());
    const jit::Tier tier = std::get<1>(GetParam());
    // Each script and tier pair gets its own work directory, so the three tiers of one script
    // never share wast2json's output files.
    const fs::path out = fs::path(QV_CORE_SUITE_WORK_DIR) / (name + "-" + tier_suffix(tier));
    fs::create_directories(out);
    const std::string cmd = std::string(QV_WAST2JSON) + " --enable-all \"" + QV_WASM_TESTSUITE + "/" + name +
                            ".wast\" -o \"" + (out / (name + ".json")).string() + "\" > /dev/null 2>&1";
    // A nonzero status means wast2json failed or could not be run, so there is no script to read.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out / (name + ".json"));
    const json script = json::parse(in);

    Tally tally;
    Runner(out, tally, tier).run(script);

    std::string not_run;
    for (const auto& [why, n] : tally.not_run) not_run += "\n  not run (" + why + "): " + std::to_string(n);
    for (const auto& r : tally.fallback_reasons) not_run += "\n  on the interpreter: " + r;
    std::printf("%s: %d passed, %d failed; modules %d compiled, %d on the interpreter%s\n", name.c_str(), tally.passed,
                tally.failed, tally.compiled_modules, tally.fallback_modules, not_run.c_str());
    std::string failures;
    // At most the first 20 failure lines are shown, whatever the count.
    for (std::size_t i = 0; i < tally.failures.size() && i < 20; ++i) failures += "\n  " + tally.failures[i];
    auto known = kKnownFailures.find(name);
    const int expected = known == kKnownFailures.end() ? 0 : known->second.first;
    // The count must equal the known count exactly, so fixing a listed failure fails the test
    // until kKnownFailures is updated.
    EXPECT_EQ(tally.failed, expected) << failures;
}

// Every script is crossed with three tiers; BySize is not among them. Test names allow only
// letters, digits and underscores, so "binary-leb128" on the quick tier becomes
// "binary_leb128_quick".
INSTANTIATE_TEST_SUITE_P(Core, CoreSuite,
                         ::testing::Combine(::testing::ValuesIn(suite_files()),
                                            ::testing::Values(jit::Tier::Baseline, jit::Tier::Quick, jit::Tier::Optimised)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, jit::Tier>>& info) {
                             std::string n = std::get<0>(info.param);
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n + "_" + tier_suffix(std::get<1>(info.param));
                         });

}  // namespace
