#pragma once

// Validation of compiled modules with SPIRV-Tools under Vulkan 1.1 rules.

#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wgsl_test {

// Empty when the module is valid, else the validator's message.
inline std::string spirv_errors(const std::vector<std::uint32_t>& words) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t bin{words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    spv_result_t res = spvValidate(ctx, &bin, &diag);
    std::string out;
    if (res != SPV_SUCCESS) out = diag && diag->error ? diag->error : "invalid module";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

// Disassembly, for failure messages and checks of emitted instructions.
inline std::string spirv_text(const std::vector<std::uint32_t>& words) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_text text = nullptr;
    spv_diagnostic diag = nullptr;
    std::string out;
    if (spvBinaryToText(ctx, words.data(), words.size(), SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES, &text, &diag) ==
        SPV_SUCCESS)
        out.assign(text->str, text->length);
    spvTextDestroy(text);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

}  // namespace wgsl_test
