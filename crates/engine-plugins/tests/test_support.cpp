/*
 * Shared helpers for the plugin tests. They turn text into module bytes, read the test plugins
 * from the build's directories, and keep one static linker that holds the host functions. Guest
 * compiles and instantiates a module on the JIT engine and wraps calls and memory access.
 * forwarding_module and plugin_module generate module text from the linker's own signatures, so
 * each import's type follows the host's. RecordingAssets logs each asset call for later checks,
 * and Frame collects what a frame context borrows and drives one PluginHost update.
 */
#include "test_support.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine_plugins/host_fns.hpp"

namespace qv_test {

namespace wasm = engine_plugins::wasm;

// A view of the string's own storage with no copy, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the whole file as bytes. If the file cannot be opened, a non-fatal failure is recorded and
// the vector comes back empty.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name with ".wat" appended, under the directory the build supplies as QV_TEST_PLUGIN_SRC.
std::filesystem::path text_plugin(std::string_view name) {
    return std::filesystem::path(QV_TEST_PLUGIN_SRC) / (std::string(name) + ".wat");
}

std::filesystem::path binary_plugin(std::string_view name) {
    return std::filesystem::path(QV_TEST_PLUGIN_BIN) / (std::string(name) + ".wasm");
}

// A function-local static, built once on first use. A registration error is recorded as a test
// failure, but the linker is still returned.
const wasm::Linker& host_linker() {
    static const wasm::Linker linker = [] {
        wasm::Linker l;
        EXPECT_FALSE(engine_plugins::register_host_fns(l).has_value());
        return l;
    }();
    return linker;
}

// If compile fails, the store is still created, so store() and memory() stay callable; only
// instantiate is skipped. Fuel is set first so the start function draws on it.
Guest::Guest(std::string_view module_text, std::uint64_t fuel)
    : engine_(wasm::Config{true}, wasm::jit::Tier::BySize, wasm::engine_kind_from_environment()) {
    wasm::jit::Module module;
    auto text = bytes_of(module_text);
    auto err = engine_.compile(text.data(), text.size(), &module);
    EXPECT_FALSE(err) << *err;
    store_ = std::make_unique<wasm::jit::Store>(engine_, &state);
    store_->set_fuel(fuel);
    if (!err) {
        auto ierr = store_->instantiate(module, host_linker());
        EXPECT_FALSE(ierr) << *ierr;
    }
}

// A missing or mistyped export and a wrong argument count are reported without calling anything.
// The arguments are copied to a vector because the store's call takes a pointer. The result is
// written whatever the call returns, starting from i32 0.
wasm::Error Guest::try_call(std::string_view name, const wasm::FuncType& type, std::initializer_list<Val> args,
                           Val* result) {
    auto f = store_->get_func(name, type);
    if (!f) return "no export " + std::string(name) + " of type " + wasm::to_string(type);
    if (args.size() != type.params.size()) return std::string("wrong number of arguments");
    std::vector<Val> a(args);
    Val r = i32(0);
    auto err = store_->call(*f, a.data(), &r);
    if (result) *result = r;
    return err;
}

// Like try_call, but an error becomes a test failure and only the value is returned.
Val Guest::call(std::string_view name, const wasm::FuncType& type, std::initializer_list<Val> args) {
    Val r = i32(0);
    auto err = try_call(name, type, args, &r);
    EXPECT_FALSE(err) << *err;
    return r;
}

// An unknown name records a failure and returns a static empty type, so the returned reference
// stays valid.
const wasm::FuncType& host_type(std::string_view host_fn) {
    const auto* def = host_linker().find("env", host_fn);
    EXPECT_NE(def, nullptr) << host_fn;
    static const wasm::FuncType none;
    return def ? def->type : none;
}

std::string forwarding_module(std::string_view host_fn, bool with_memory) {
    const wasm::FuncType& t = host_type(host_fn);
    std::string sig;
    if (!t.params.empty()) {
        sig += " (param";
        for (auto p : t.params) sig += std::string(" ") + wasm::to_string(p);
        sig += ")";
    }
    if (!t.results.empty()) sig += std::string(" (result ") + wasm::to_string(t.results[0]) + ")";
    std::string body;
    for (std::size_t i = 0; i < t.params.size(); ++i) body += " local.get " + std::to_string(i);
    std::string m = "(module\n  (import \"env\" \"" + std::string(host_fn) + "\" (func $h" + sig + "))\n";
    if (with_memory) m += "  (memory (export \"memory\") 1)\n";
    m += "  (func (export \"call\")" + sig + body + " call $h))\n";
    return m;
}

// Each import takes the host function's name as its $ name. The fields are pasted in unchanged
// before the closing parenthesis.
std::string plugin_module(std::string_view fields) {
    std::string m = "(module\n";
    for (const auto& def : host_linker().definitions()) {
        m += "  (import \"env\" \"" + def.name + "\" (func $" + def.name;
        if (!def.type.params.empty()) {
            m += " (param";
            for (auto p : def.type.params) m += std::string(" ") + wasm::to_string(p);
            m += ")";
        }
        if (!def.type.results.empty()) m += std::string(" (result ") + wasm::to_string(def.type.results[0]) + ")";
        m += "))\n";
    }
    m += "  (memory (export \"memory\") 1)\n";
    m += fields;
    m += ")\n";
    return m;
}

// Empty when the instance has no memory that store_->memory() accepts.
std::span<std::uint8_t> Guest::memory() {
    auto m = store_->memory();
    if (!m) return {};
    return {m->data, static_cast<std::size_t>(m->size)};
}

void Guest::poke(std::uint32_t at, std::string_view bytes) {
    auto m = memory();
    // A fatal assertion that returns from poke before memcpy when the range does not fit.
    ASSERT_LE(at + bytes.size(), m.size());
    std::memcpy(m.data() + at, bytes.data(), bytes.size());
}

std::string Guest::peek(std::uint32_t at, std::size_t n) {
    auto m = memory();
    // Returns a marker instead of failing, so a test can compare against it.
    if (at + n > m.size()) return "<out of memory>";
    return std::string(reinterpret_cast<const char*>(m.data() + at), n);
}

}  // namespace qv_test

namespace qv_test {

namespace {

RecordingAssets::Call id_call(const char* op, std::uint32_t id) {
    RecordingAssets::Call c;
    c.op = op;
    c.id = id;
    return c;
}

// The pixels are copied so a test can inspect them after the caller's buffer is gone.
RecordingAssets::Call texture_call(const char* op, std::uint32_t id, std::uint32_t w, std::uint32_t h,
                                   std::span<const std::uint8_t> rgba) {
    RecordingAssets::Call c = id_call(op, id);
    c.w = w;
    c.h = h;
    c.bytes.assign(rgba.begin(), rgba.end());
    return c;
}

}  // namespace

// Any call fails the test; 0 is returned only to satisfy the signature.
engine_core::assets::TextureId RecordingAssets::load_texture(std::string_view) {
    ADD_FAILURE() << "the plugin runtime never loads texture files";
    return 0;
}

engine_core::assets::TextureId RecordingAssets::create_texture_rgba(std::uint32_t w, std::uint32_t h,
                                                                    std::span<const std::uint8_t> rgba) {
    // The call is recorded with the current id, and the post-increment returns that id and moves
    // on: 20, then 21.
    calls.push_back(texture_call("create_texture_rgba", next_texture, w, h, rgba));
    return next_texture++;
}

engine_core::assets::TextureId RecordingAssets::create_texture_pixel(std::uint32_t w, std::uint32_t h,
                                                                     std::span<const std::uint8_t> rgba) {
    calls.push_back(texture_call("create_texture_pixel", next_texture, w, h, rgba));
    return next_texture++;
}

// Only the vertex and index counts go into the call log; the whole mesh is kept in meshes, and ids
// start at 10.
engine_core::assets::MeshId RecordingAssets::create_mesh(const engine_core::assets::MeshData& mesh) {
    Call c;
    c.op = "create_mesh";
    c.id = next_mesh;
    c.vertices = mesh.vertices.size();
    c.indices = mesh.indices.size();
    calls.push_back(std::move(c));
    meshes.push_back(mesh);
    return next_mesh++;
}

engine_core::assets::MeshId RecordingAssets::load_mesh(std::string_view) {
    ADD_FAILURE() << "the plugin runtime never loads mesh files";
    return 0;
}

void RecordingAssets::free_mesh(engine_core::assets::MeshId id) { calls.push_back(id_call("free_mesh", id)); }

void RecordingAssets::free_texture(engine_core::assets::TextureId id) { calls.push_back(id_call("free_texture", id)); }

// The op names in the order the calls were made.
std::vector<std::string> RecordingAssets::ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
}

// begin_frame runs before each update, and the context refers to this Frame's members.
void Frame::run(engine_plugins::PluginHost& host) {
    render_list.begin_frame();
    engine_core::FrameCtx ctx{input,   render_list, assets, want_grab, quit, locale,
                              locales, pending_locale, metrics, viewport, dt, time, 0.0f};
    host.update(ctx);
}

// The module text itself is passed as the plugin's bytes.
void load_text(engine_plugins::PluginHost& host, std::string_view id, std::string_view module_text) {
    host.load_plugin(id, bytes_of(module_text));
}

}  // namespace qv_test
