// Writes the compiler's test shaders into a directory as the fuzzers'
// starting corpus, so the seeds are always the shaders the tests check.
// (run.sh adds the renderer's .wgsl files beside them as plain data.)
#include <cstdio>
#include <fstream>
#include <string>

#include "feature_shaders.hpp"

using namespace wgsl_test;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::pair<const char*, std::string> shaders[] = {
        {"pixel_triangles", kPixelTriangles}, {"features", kFeatureTour},
        {"control_flow", kControlFlow},  {"operators", kOperators},
        {"handle_params", kHandleParams}, {"continuing", kContinuing},
        {"nested_uniforms", kNestedUniforms}, {"dead_declarations", kDeadDeclarations},
    };
    for (const auto& [name, text] : shaders) {
        std::ofstream out(dir + "/" + name + ".wgsl", std::ios::binary);
        out << text;
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s.wgsl\n", dir.c_str(), name);
            return 1;
        }
    }
    return 0;
}
