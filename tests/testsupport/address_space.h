#pragma once

// AddressSanitizer reserves terabytes of shadow memory as a program starts, which no
// address-space limit leaves room for; sanitizer builds run without that limit (the fuzz targets
// watch the programs' memory there).
#if defined(__SANITIZE_ADDRESS__)
#define KESTROVA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROVA_ADDRESS_SANITIZER 1
#endif
#endif

namespace kestrova::testing {

#ifdef KESTROVA_ADDRESS_SANITIZER
inline constexpr bool kAddressSpaceLimitPossible = false;
#else
inline constexpr bool kAddressSpaceLimitPossible = true;
#endif

}  // namespace kestrova::testing
