#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine_plugins {

struct FeatureEntry {
    // The plugin's id.
    std::string id;
    // Module path, relative to the manifest's directory.
    std::string wasm;
    bool enabled = true;
};

struct Manifest {
    std::vector<FeatureEntry> features;

    // Decodes the JSON text: a root object {"features": [...]} or a root array
    // holding only that list; entries as objects or as [id, wasm] and
    // [id, wasm, enabled]. Unknown keys are ignored. On failure, the decoder's
    // description of the first problem with its line and column.
    static std::variant<Manifest, std::string> parse(std::string_view text);
};

}  // namespace engine_plugins
