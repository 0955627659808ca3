#pragma once

namespace velmora::testing {

// True in the ThreadSanitizer build. Cases that check a size limit by filling
// tens of megabytes on one thread (64 MiB frames, 16 M-item documents) cost a
// minute of CPU there in shadow memory and exercise no thread: they run in the
// plain and ASan builds, and their thread paths are covered under TSan by
// smaller cases.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#else
inline constexpr bool underThreadSanitizer = false;
#endif

// Why such a case shows as skipped under TSan.
inline constexpr const char* sizeLimitLeftToOtherBuilds =
    "a single-threaded size limit: the plain and ASan builds check it";

}  // namespace velmora::testing
