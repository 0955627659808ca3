#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace velmora::platform {

struct DetachedProcessOptions {
  bool silenceErrors = false;  // standard error on /dev/null too, not shared with us
  bool ownSession = false;     // a session of its own, working in "/": it outlives us as a program of its own
};

// How spawnDetached starts a program, for a caller that reaps it itself.
Process::Options detachedProcessOptions(const std::vector<std::string>& arguments,
                                        const DetachedProcessOptions& options = {});

// Starts `path` with `arguments` (after argv[0], which is `path`) as a
// Process does, and does not wait for it. Standard input and output are
// /dev/null. A thread of its own reaps exactly this child, so none stays a
// zombie.
[[nodiscard]] std::expected<void, Process::Failure> spawnDetached(const std::string& path,
                                                                  const std::vector<std::string>& arguments,
                                                                  const DetachedProcessOptions& options = {});

}  // namespace velmora::platform
