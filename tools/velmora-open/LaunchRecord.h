#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/UniqueFd.h"

// What velmora-open started for a desktop entry, kept in a file of the
// user's own (mode 0600) in the user's runtime directory, so that a later
// request finds the instance still running and leaves it be instead of
// starting another. A record is believed only while the process it names is
// the very one started then (the same pid and start time, not yet exited)
// and it came from the same desktop entry file. Stateless; any thread.
namespace velmora::LaunchRecord {

struct Launch {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // as platform::processStartTime gives it
  std::string desktopFile;      // the entry it was started from
};

// Where the record for `desktopID` lies in `runtimeDirectory`.
std::string path(std::string_view runtimeDirectory, std::string_view desktopID);

// Held by a request from before it reads the record at `path` until it has
// written it, so that of requests made at the same moment one starts the
// application and the others find it starting. The lock is a file of the
// user's own beside the record (`path` + ".lock"), never removed. Waits up
// to `patience` for it; an empty descriptor when it cannot be had in that
// time (the request that holds it is stuck) or its file is not a regular
// file of the user's: the request then goes on without it, as a request
// without a runtime directory does.
platform::UniqueFd lock(const std::string& path, std::chrono::milliseconds patience);

// The launch recorded at `path` from `desktopFile`, while its process still
// runs; nothing when there is no record, it is not a regular file of the
// user's with mode 0600, it is of another entry, or its process has gone.
std::optional<Launch> running(const std::string& path, std::string_view desktopFile);

// Records at `path` that process `pid` was started from `desktopFile`;
// false when it cannot (the process has gone already, or the file cannot be
// written).
bool write(const std::string& path, pid_t pid, std::string_view desktopFile);

}  // namespace velmora::LaunchRecord
