// What runs before a plugin's first update takes time in proportion to the
// module's size, and reading a module says nothing on standard error but
// through the log.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_core/log.hpp"
#include "engine_plugins/plugin_host.hpp"
#include "engine_plugins_testing/wasm_builder.hpp"
#include "engine_plugins_testing/hostile_modules.hpp"
#include "test_support.hpp"

namespace {

namespace wb = qv_test::wasm_bin;
using Bytes = std::vector<std::uint8_t>;

// Standard error while `run` runs, read back from a file it was sent to.
template <class F>
std::string standard_error_of(F run) {
    std::fflush(stderr);
    char path[] = "/tmp/qv-stderr-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(2);
    dup2(file, 2);
    run();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(LoadBounds, TablesDeepInsideThousandsOfBlocksLoadOrAreRefusedBeforeTheyAreRead) {
    struct Case {
        std::uint32_t tables;
        bool loads;
    };
    for (const Case c : {Case{10, true}, Case{40, false}}) {
        engine_core::log::Capture log;
        engine_plugins::PluginHost host;
        host.load_plugin("deep", qv_test::deep_tables(9990, c.tables, 9990));
        ASSERT_EQ(host.plugins.size(), c.loads ? 1u : 0u) << c.tables;
        if (c.loads) {
            qv_test::Frame frame;
            frame.run(host);
            EXPECT_FALSE(host.plugins[0].disabled);
        } else {
            EXPECT_TRUE(log.contains("plugin 'deep': módulo inválido: its br_table targets reach")) << c.tables;
        }
    }
}

TEST(LoadBounds, AModuleBeyondTheCompilersBudgetsLeavesStandardErrorToTheLog) {
    // One function past the operator budget: the budget reader stops on it.
    const Bytes big = wb::many_functions(1, 100'100).encode();
    const std::string err = standard_error_of([&] {
        engine_plugins::PluginHost host;
        host.load_plugin("big", big);
        ASSERT_EQ(host.plugins.size(), 1u);
    });
    EXPECT_NE(err.find("plugin 'big': corre en el intérprete:"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        // Every line is the log's: "[time level target] message".
        EXPECT_EQ(line.rfind("[", 0), 0u) << line;
        EXPECT_NE(line.find(" engine_plugins] "), std::string::npos) << line;
    }
}

}  // namespace
