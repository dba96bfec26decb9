#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_rhi/wgsl/compiler.hpp"
#include "program_generator.hpp"
#include "spirv_check.hpp"

namespace {

// A fixed batch of generated programs (nested loops with continuing blocks,
// breaks, returns, discards, helper calls, every operand kind): each one must
// compile, and the module must validate.
TEST(WgslGenerated, WellTypedProgramsCompileToValidSpirv) {
    std::mt19937 rng(20261216);
    int compiled = 0;
    for (int i = 0; i < 150; ++i) {
        std::vector<std::uint8_t> bytes(64 + rng() % 448);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        std::string src = wgsl_test::ProgramGenerator(bytes.data(), bytes.size()).program();
        auto r = engine_rhi::wgsl::compile_to_spirv(src);
        if (!r.module) {
            // Only constant expressions may be rejected (a constant division by zero, say).
            const std::string& m = r.errors[0].message;
            bool constant = m.find("constant expression") != std::string::npos ||
                            m.find("cannot be represented") != std::string::npos ||
                            m.find("out of bounds") != std::string::npos;
            EXPECT_TRUE(constant) << r.errors[0].to_string() << "\n" << src;
            continue;
        }
        ++compiled;
        std::string err = wgsl_test::spirv_errors(r.module->words);
        ASSERT_EQ(err, "") << src;
    }
    EXPECT_GT(compiled, 100);
}

}  // namespace
