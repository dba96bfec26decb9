// JPEG decoding through libjpeg-turbo: the input always starts with the JPEG
// signature, so that every mutation reaches the decoder.

#include <cstdint>
#include <cstring>
#include <vector>

#include "image_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kSignature[] = {0xff, 0xd8, 0xff};
    std::vector<std::uint8_t> bytes(kSignature, kSignature + sizeof kSignature);
    if (size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0) {
        bytes.assign(data, data + size);
    } else {
        bytes.insert(bytes.end(), data, data + size);
    }
    qv_fuzz::check_decode(bytes);
    return 0;
}
