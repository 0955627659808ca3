#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SystemCall.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace velmora::testing {

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the number of the signal that ended it

  static ExitStatus exited(int code) { return {false, code}; }
  static ExitStatus killedBy(int signal) { return {true, signal}; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  friend void PrintTo(const ExitStatus& status, std::ostream* out) {
    *out << (status.signaled ? "killed by signal " : "exit status ") << status.value;
  }
};

// This process's environment without our own variables ("VELMORA_…"),
// which would steer the programs under test, followed by `extra`
// ("NAME=value" entries).
inline std::vector<std::string> environmentWith(std::vector<std::string> extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("VELMORA_")) result.emplace_back(text);
  }
  result.insert(result.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return result;
}

// A program a test starts, with its standard streams as pipes the test
// holds, /dev/null, or closed. Whatever happens to the test, the process is
// killed and reaped when this object goes away, so none is left behind.
// Every wait takes a time limit. Move-only; use from one thread.
class ChildProcess {
 public:
  enum class Stream { pipe, null, closed };

  struct Options {
    std::vector<std::string> arguments;  // after the program's own path
    // "NAME=value" entries; nothing: the test's own environment.
    std::optional<std::vector<std::string>> environment;
    Stream input = Stream::null;
    Stream output = Stream::pipe;
    Stream error = Stream::pipe;
  };

  // Starts `program` (a path); the text says why it could not be started.
  static std::expected<ChildProcess, std::string> start(const std::string& program, const Options& options) {
    ChildProcess child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<platform::UniqueFd> childEnds;
    const auto arrange = [&](Stream stream, int target, platform::UniqueFd& ourEnd) -> std::optional<std::string> {
      switch (stream) {
        case Stream::pipe: {
          int ends[2];
          if (::pipe2(ends, O_CLOEXEC) != 0) return platform::systemErrorText("pipe2", errno);
          const bool childReads = target == STDIN_FILENO;
          ourEnd.reset(childReads ? ends[1] : ends[0]);
          childEnds.emplace_back(childReads ? ends[0] : ends[1]);
          posix_spawn_file_actions_adddup2(&actions, childEnds.back().get(), target);
          break;
        }
        case Stream::null: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0); break;
        case Stream::closed: posix_spawn_file_actions_addclose(&actions, target); break;
      }
      return std::nullopt;
    };
    std::optional<std::string> failure = arrange(options.input, STDIN_FILENO, child.input_);
    if (!failure) failure = arrange(options.output, STDOUT_FILENO, child.output_.fd);
    if (!failure) failure = arrange(options.error, STDERR_FILENO, child.error_.fd);

    // The child starts with no signal blocked and the usual dispositions,
    // whatever the test process has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts = {program};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv = pointers(argumentTexts);
    std::vector<std::string> environmentTexts = options.environment.value_or(std::vector<std::string>());
    std::vector<char*> envp = pointers(environmentTexts);

    if (!failure) {
      const int spawned = ::posix_spawn(&child.pid_, program.c_str(), &actions, &attributes, argv.data(),
                                        options.environment ? envp.data() : environ);
      if (spawned != 0) failure = platform::systemErrorText("posix_spawn " + program, spawned);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failure) return std::unexpected(*failure);
    return child;
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        exit_(std::move(other.exit_)),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)),
        error_(std::move(other.error_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    platform::retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
  }

  pid_t pid() const { return pid_; }

  // Our ends of the pipes (-1 for a stream that is not a pipe).
  int input() const { return input_.get(); }
  int output() const { return output_.fd.get(); }
  int error() const { return error_.fd.get(); }

  void closeInput() { input_.reset(); }
  void closeOutput() { output_.fd.reset(); }

  bool signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

  // How the process ended, once it has, within `timeout`; nothing while it
  // still runs. The process is reaped.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (exit_) return exit_;
      if (pid_ <= 0) return std::nullopt;
      int status = 0;
      const pid_t reaped = platform::retryOnInterrupt([&] { return ::waitpid(pid_, &status, WNOHANG); });
      if (reaped == pid_) {
        pid_ = -1;
        exit_ = WIFSIGNALED(status) ? ExitStatus::killedBy(WTERMSIG(status)) : ExitStatus::exited(WEXITSTATUS(status));
        return exit_;
      }
      if (reaped < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The next line on standard output or standard error, without its line
  // feed; nothing when none is complete within `timeout` or the stream ends.
  std::optional<std::string> outputLine(std::chrono::milliseconds timeout) { return output_.line(timeout); }
  std::optional<std::string> errorLine(std::chrono::milliseconds timeout) { return error_.line(timeout); }

  // The rest of standard output or standard error up to its end; nothing
  // when the stream has not ended within `timeout`.
  std::optional<std::string> outputToEnd(std::chrono::milliseconds timeout) { return output_.toEnd(timeout); }
  std::optional<std::string> errorToEnd(std::chrono::milliseconds timeout) { return error_.toEnd(timeout); }

 private:
  // A pipe from the child with what has been read but not yet handed out.
  struct Incoming {
    platform::UniqueFd fd;
    std::string pending;
    bool ended = false;

    // Reads once more; false at the end of the stream or past the deadline.
    bool fill(std::chrono::steady_clock::time_point deadline) {
      if (!fd || ended) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{fd.get(), POLLIN, 0};
      if (platform::retryOnInterrupt([&] { return ::poll(&readable, 1, static_cast<int>(left.count())); }) <= 0) {
        return false;
      }
      char buffer[65536];
      const ssize_t count = platform::retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
      if (count <= 0) {
        ended = true;
        return false;
      }
      pending.append(buffer, static_cast<std::size_t>(count));
      return true;
    }

    std::optional<std::string> line(std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
          std::string result = pending.substr(0, end);
          pending.erase(0, end + 1);
          return result;
        }
        if (!fill(deadline)) return std::nullopt;
      }
    }

    std::optional<std::string> toEnd(std::chrono::milliseconds timeout) {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (fill(deadline)) {
      }
      if (!ended) return std::nullopt;
      return std::exchange(pending, std::string());
    }
  };

  ChildProcess() = default;

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  platform::UniqueFd input_;
  Incoming output_;
  Incoming error_;
};

}  // namespace velmora::testing
