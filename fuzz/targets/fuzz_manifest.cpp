// The plugin manifest: any text gives a manifest or one error description.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "engine_plugins/manifest.hpp"
#include "quiet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::quiet_logs();
    auto r = engine_plugins::Manifest::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (auto* err = std::get_if<std::string>(&r); err && err->empty()) std::abort();
    return 0;
}
