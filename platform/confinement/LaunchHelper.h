#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/process/Process.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"
#include "platform/threads/Mutex.h"

namespace velmora::platform {

// A small process a host forks before it confines itself. It stays outside
// the confinement and does for the host the two things a confined process
// cannot: it starts the desktop application (whatever a confined process
// starts inherits its confinement), and it opens the executable of a local
// socket's peer for the code-signing check (the kernel keeps a sandboxed
// process from opening /proc/PID/exe of a process outside its sandbox).
//
// It serves one request at a time over a socket pair that only the host
// holds. No request carries a path, an argument or a pid: a launch runs the
// one program fixed before the fork, and a peer's code is that of the socket
// handed over, whose peer the helper asks the kernel for itself. It holds no
// descriptor of the host's but its end of the pair and standard error, reaps
// what it starts, and exits when the host's end closes, leaving what still
// runs to the system.
//
// Made once, before any thread starts (it forks); any thread may call
// launch and openPeerCode, which take turns.
class LaunchHelper {
 public:
  // The log line of a host that could not fork its helper, before the reason.
  static constexpr std::string_view unavailablePrefix = "no launch helper, so no launch and no application check: ";

  // What a launch starts, run in the helper; the Process is the helper's to reap.
  using Start = std::function<std::expected<Process, Process::Failure>()>;

  // Forks the helper. Fails with the call that failed.
  [[nodiscard]] static std::expected<std::shared_ptr<LaunchHelper>, SystemError> start(Start start);

  // The helper of a host that checks the application: started as start()
  // does, and from now on what opens the peer's executable for the check
  // (setPeerCodeOpener). The helper lives until the process ends.
  [[nodiscard]] static std::expected<std::shared_ptr<LaunchHelper>, SystemError> startForHost(Start start);

  LaunchHelper(const LaunchHelper&) = delete;
  LaunchHelper& operator=(const LaunchHelper&) = delete;
  // Closes the host's end, which ends the helper, and reaps it (the
  // programs never get here: they end with the process).
  ~LaunchHelper();

  // Starts the fixed program and returns once it has started, or why it
  // could not (a helper that has gone fails to start it).
  [[nodiscard]] std::expected<void, Process::Failure> launch() const;

  // The executable the peer of `socket` runs, read-only, as
  // openGuestCode opens it; the text says why not.
  [[nodiscard]] std::expected<UniqueFd, std::string> openPeerCode(int socket) const;

  pid_t pid() const { return pid_; }

 private:
  LaunchHelper(UniqueFd channel, pid_t pid) : channel_(std::move(channel)), pid_(pid) {}

  // After the helper's end closed, which only its exit closes: reaps it, so
  // that it does not stay a zombie for the rest of the host's life.
  void reapEnded() const;

  // One request and its reply at a time on channel_.
  mutable Mutex requestLock_;
  UniqueFd channel_;
  const pid_t pid_;
};

}  // namespace velmora::platform
