// A plugin save file: any text gives a store, and the store written out
// reads back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv_client/save_files.hpp"
#include "quiet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::quiet_logs();
    const auto store = qv_client::parse_store(std::string_view(reinterpret_cast<const char*>(data), size));
    if (qv_client::parse_store(qv_client::store_json(store)) != store) std::abort();
    return 0;
}
