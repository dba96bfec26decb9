// JPEG decoding through libjpeg-turbo: the input always starts with the JPEG
// signature, so that every mutation reaches the decoder.

#include <cstdint>

#include "image_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kSignature[] = {0xff, 0xd8, 0xff};
    qv_fuzz::check_decode(qv_fuzz::with_signature(kSignature, data, size));
    return 0;
}
