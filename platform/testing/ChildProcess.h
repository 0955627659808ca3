#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process/Process.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"

extern char** environ;

namespace velmora::testing {

using platform::ExitStatus;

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
  using Stream = platform::Process::Stream;

  // A Process's options with a test's defaults: input on /dev/null, output
  // and error as pipes the test reads.
  struct Options : platform::Process::Options {
    Options() {
      input = Stream::null;
      output = Stream::pipe;
      error = Stream::pipe;
    }
  };

  // Starts `program` (a path); the text says why it could not be started.
  static std::expected<ChildProcess, std::string> start(const std::string& program, const Options& options) {
    auto process = platform::Process::start(program, options);
    if (!process) return std::unexpected(process.error().description(program));
    return ChildProcess(std::move(*process));
  }

  pid_t pid() const { return process_.pid(); }

  // Our ends of the pipes (-1 for a stream that is not a pipe).
  int input() const { return input_.get(); }
  int output() const { return output_.fd.get(); }
  int error() const { return error_.fd.get(); }

  void closeInput() { input_.reset(); }
  void closeOutput() { output_.fd.reset(); }

  bool signal(int number) { return process_.signal(number); }

  // How the process ended, once it has, within `timeout`; nothing while it
  // still runs. The process is reaped.
  std::optional<ExitStatus> waitForExit(std::chrono::milliseconds timeout) {
    return process_.wait(std::chrono::steady_clock::now() + timeout);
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
    explicit Incoming(platform::UniqueFd from) : fd(std::move(from)) {}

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

  explicit ChildProcess(platform::Process process)
      : process_(std::move(process)),
        input_(process_.takeInput()),
        output_(process_.takeOutput()),
        error_(process_.takeError()) {}

  platform::Process process_;
  platform::UniqueFd input_;
  Incoming output_;
  Incoming error_;
};

// A program run to its end: what it wrote on standard output and error
// ("(no end)" for a stream that did not end in time, or the reason it could
// not start) and how it ended (nothing when it did not end in time).
struct Ran {
  std::optional<ExitStatus> status;
  std::string output;
  std::string error;
};

// Runs `program` until it ends, giving each of its streams and its exit up
// to `timeout`; killed at the latest when this returns.
inline Ran runToEnd(const std::string& program, const ChildProcess::Options& options,
                    std::chrono::milliseconds timeout) {
  auto child = ChildProcess::start(program, options);
  if (!child) return {std::nullopt, "", child.error()};
  Ran ran;
  ran.output = child->outputToEnd(timeout).value_or("(no end)");
  ran.error = child->errorToEnd(timeout).value_or("(no end)");
  ran.status = child->waitForExit(timeout);
  return ran;
}

}  // namespace velmora::testing
