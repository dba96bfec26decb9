#pragma once

// Whether this build runs under AddressSanitizer, for the few places that
// must know: its shadow memory is beyond any address-space limit, and its
// allocator keeps freed memory for itself.

#if defined(__SANITIZE_ADDRESS__)
#define QV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif

namespace engine_plugins {

#ifdef QV_ADDRESS_SANITIZER
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace engine_plugins
