#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/UniqueFd.h"

namespace velmora::platform {

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the number of the signal that ended it

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killedBy(int signal) { return {true, signal}; }

  // As a shell reports it: the exit code, or 128 + the signal's number.
  int code() const { return signaled ? 128 + value : value; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ExitStatus& status);
};

// A program this process started. Every child starts the same way: no
// signal blocked and the usual signal dispositions whatever this process has
// set, no descriptor of ours beyond its standard streams, and each standard
// stream inherited, on /dev/null, a pipe whose other end we hold, or closed.
// Until it is reaped or detached the child belongs to this object, which
// kills and reaps it when it goes, so none is left behind. Move-only; one
// thread at a time, except signal().
class Process {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Stream { inherit, null, pipe, closed };

  struct Options {
    std::vector<std::string> arguments;  // after argv[0], which is the program's path
    // "NAME=value" entries; nothing: this process's environment.
    std::optional<std::vector<std::string>> environment;
    Stream input = Stream::inherit;
    Stream output = Stream::inherit;
    Stream error = Stream::inherit;
    // A session of its own, working in "/": it outlives us as a program of its
    // own and does not keep our working directory busy.
    bool ownSession = false;
    // The child's ends of its pipes in non-blocking mode, as some launchers
    // and wrappers hand them over; ours stay blocking.
    bool nonBlockingPipes = false;
  };

  // Why a child could not be started: making a pipe for it, or starting it.
  struct Failure {
    enum class Step { pipe, start };
    Step step;
    int errorNumber;

    // "pipe: REASON" or "cannot start PATH: REASON".
    std::string description(std::string_view path) const;
  };

  [[nodiscard]] static std::expected<Process, Failure> start(const std::string& path, const Options& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // A descriptor that polls readable once the process has ended, for a
  // caller that waits on several things at once; -1 where the kernel gives
  // no pidfd.
  int exitNotice() const { return pidfd_ ? pidfd_.get() : -1; }

  // Our ends of the pipes (empty for a stream that is not a pipe), handed
  // over once.
  [[nodiscard]] UniqueFd takeInput() { return std::move(input_); }
  [[nodiscard]] UniqueFd takeOutput() { return std::move(output_); }
  [[nodiscard]] UniqueFd takeError() { return std::move(error_); }

  // Sends signal `number`; false once the process has been reaped. Safe from
  // any thread while this object lives: it goes through a pidfd, which
  // never names another process after the reap.
  bool signal(int number) const;

  // How the process ended, once it has, waiting until `deadline`; nothing
  // while it still runs. The process is reaped.
  [[nodiscard]] std::optional<ExitStatus> wait(Clock::time_point deadline);

  // Kills the process (if it still runs) and reaps it.
  ExitStatus kill();

  // Lets the process run on its own: a thread of its own reaps it when it
  // ends, so it never stays a zombie.
  void detach() &&;

 private:
  Process() = default;

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // empty where the kernel gives none
  std::optional<ExitStatus> exit_;
  // Set once the process has been reaped; read by signal() on any thread.
  std::atomic<bool> reaped_ = false;
  UniqueFd input_;
  UniqueFd output_;
  UniqueFd error_;
};

}  // namespace velmora::platform
