#pragma once

#include "platform/testing/ThreadSanitizer.h"

namespace velmora::testing {

// True in the AddressSanitizer build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool underAddressSanitizer = true;
#else
inline constexpr bool underAddressSanitizer = false;
#endif
#else
inline constexpr bool underAddressSanitizer = false;
#endif

// Both sanitizers reserve terabytes of address space for their shadow
// memory at start, and their allocators end the process on a failed
// allocation: a limit on a program's address space tests nothing there.
inline constexpr bool addressSpaceIsTheSanitizers = underAddressSanitizer || underThreadSanitizer;

// Why a case under an address-space limit shows as skipped there.
inline constexpr const char* addressSpaceLimitLeftToThePlainBuild =
    "an address-space limit: the sanitizers' shadow memory makes it meaningless, the plain build checks it";

}  // namespace velmora::testing
