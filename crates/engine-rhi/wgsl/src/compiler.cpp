/*
 * Runs the parser and then the resolver over the source, and from the result either writes a
 * SPIR-V module with its entry points or reads back the computed struct layouts. Errors are
 * thrown, not returned, so each entry point has one try block: a CompileError becomes exactly one
 * diagnostic with its own position, and any other std::exception becomes an "internal compiler
 * error" diagnostic at 1:1. The two lookup helpers scan linearly and return the first entry with a
 * matching name.
 */
#include "engine_rhi/wgsl/compiler.hpp"

#include <exception>

#include "parser.hpp"
#include "resolver.hpp"
#include "spirv_writer.hpp"

namespace engine_rhi::wgsl {

std::string Diagnostic::to_string() const {
    return std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// Linear scan, so with duplicate names the first member wins; the pointer stays valid only while
// this StructLayout is alive and unmodified.
const MemberLayout* StructLayout::member(std::string_view member_name) const {
    for (const auto& m : members)
        if (m.name == member_name) return &m;
    return nullptr;
}

const StructLayout* ReflectResult::find(std::string_view struct_name) const {
    for (const auto& s : structs)
        if (s.name == struct_name) return &s;
    return nullptr;
}

namespace {

Diagnostic to_diagnostic(const CompileError& e) { return {e.loc.line, e.loc.column, e.message}; }

}  // namespace

CompileResult compile_to_spirv(std::string_view source) {
    CompileResult r;
    try {
        ast::Module syntax = parse(source);
        TypeTable types;
        ir::Module module;
        // Resolution throws on the first problem it finds, which is why a failed compile carries a
        // single diagnostic.
        resolve(syntax, types, module);
        std::vector<SpirvEntry> entries;
        bool any_entry = false;
        for (const auto& f : module.functions) any_entry = any_entry || f->stage != ir::Stage::None;
        // Checked only after resolution so that type errors are reported first; there is no
        // declaration to point at, hence position 1:1.
        if (!any_entry) fail({1, 1}, "the shader has no @vertex or @fragment entry point");
        SpirvModule out;
        // write_spirv also fills entries, which is read only after it returns.
        out.words = write_spirv(module, types, entries);
        for (const auto& e : entries)
            out.entry_points.push_back({e.name, e.stage == ir::Stage::Vertex ? Stage::Vertex : Stage::Fragment});
        r.module = std::move(out);
    } catch (const CompileError& e) {
        r.errors.push_back(to_diagnostic(e));
    } catch (const std::exception& e) {
        // A bug in the compiler must not take the application down.
        r.module.reset();
        r.errors.push_back({1, 1, std::string("internal compiler error: ") + e.what()});
    }
    return r;
}

ReflectResult reflect_structs(std::string_view source) {
    ReflectResult r;
    try {
        ast::Module syntax = parse(source);
        TypeTable types;
        ir::Module module;
        resolve(syntax, types, module);
        // Layouts come from the resolver's type table; no SPIR-V is written, so a source without
        // entry points still reflects.
        for (const Type* t : types.structs()) {
            StructLayout s;
            s.name = t->st->name;
            s.size = t->size;
            s.align = t->align;
            for (const auto& m : t->st->members) s.members.push_back({m.name, m.offset, m.size, m.align});
            r.structs.push_back(std::move(s));
        }
    } catch (const CompileError& e) {
        r.errors.push_back(to_diagnostic(e));
    } catch (const std::exception& e) {
        // On a CompileError the list is already empty because parse and resolve throw before the
        // loop starts; only this path can leave a partial list to discard.
        r.structs.clear();
        r.errors.push_back({1, 1, std::string("internal compiler error: ") + e.what()});
    }
    return r;
}

}  // namespace engine_rhi::wgsl
