#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/testing/ChildProcess.h"

// The applications the process-level tests run their programs against:
// velmora-stub-app, and one the test scripts itself.
namespace velmora::testing {

// velmora-stub-app (at `program`) on `socketPath`, with `arguments` besides,
// once it has said that it listens there (within `patience`); or what it
// said instead. Reaped by the ChildProcess.
inline std::expected<ChildProcess, std::string> startListeningStub(const std::string& program,
                                                                   const std::string& socketPath,
                                                                   std::vector<std::string> arguments,
                                                                   std::chrono::milliseconds patience) {
  ChildProcess::Options options;
  options.arguments = {"--socket", socketPath};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  auto stub = ChildProcess::start(program, options);
  if (!stub) return stub;
  const std::string listening = "[velmora-stub-app] listening on " + socketPath;
  const auto line = stub->errorLine(patience);
  if (line != listening) return std::unexpected("velmora-stub-app did not listen: " + line.value_or("(nothing)"));
  return stub;
}

// An application scripted by the test, so that it decides what happens on
// each connection: it listens on `path` and accepts within `patience`.
class ScriptedApp {
 public:
  ScriptedApp(const std::string& path, std::chrono::milliseconds patience)
      : listener_(std::move(*UnixSocket::listen(path, 4))), patience_(patience) {}

  // The next connection; none when nobody connected in time.
  platform::UniqueFd accept() {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(patience_.count())) != 1) return platform::UniqueFd();
    auto connection = UnixSocket::accept(listener_.get());
    return connection ? std::move(*connection) : platform::UniqueFd();
  }

  // The next connection with the first frame read from it (hello()).
  platform::UniqueFd acceptHello() {
    platform::UniqueFd connection = accept();
    if (!connection) return connection;
    TimedFrames frames(connection.get(), Framing::maxAppMessageSize);
    hello_ = frames.receive(patience_);
    return connection;
  }

  const std::optional<Bytes>& hello() const { return hello_; }

 private:
  platform::UniqueFd listener_;
  const std::chrono::milliseconds patience_;
  std::optional<Bytes> hello_;
};

}  // namespace velmora::testing
