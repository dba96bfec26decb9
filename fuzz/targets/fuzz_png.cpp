// PNG decoding through libpng: the input always carries the PNG signature,
// so that every mutation reaches the decoder.

#include <cstdint>

#include "image_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    qv_fuzz::check_decode(qv_fuzz::with_signature(kSignature, data, size));
    return 0;
}
