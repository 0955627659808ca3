#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/framing/Bytes.h"
#include "native-messaging/HostOutput.h"
#include "platform/process/Process.h"
#include "platform/system/UniqueFd.h"
#include "platform/threads/Clock.h"

namespace velmora {

// A native-messaging host started the way a browser starts it: with the
// browser's arguments (a Chromium-family browser passes the extension's
// origin, a Firefox-family one the manifest's path and the add-on id),
// frames on its stdin and stdout, its
// stderr (its log) collected. Every wait has a deadline, and the host is
// stopped and reaped at the latest when this object goes. Move-only; one
// thread at a time.
class HostProcess {
 public:
  // Deadlines are times of platform::Clock::steady().
  using TimePoint = platform::Clock::TimePoint;

  [[nodiscard]] static std::expected<HostProcess, std::string> start(const std::string& program,
                                                                     std::vector<std::string> arguments);

  HostProcess(HostProcess&& other) noexcept = default;
  HostProcess& operator=(HostProcess&&) = delete;

  // Sends one frame; false when the host no longer reads.
  bool send(std::string_view payload);

  // The next frame until `deadline`; nothing once the host closed its
  // output or the deadline passed (timedOut() tells which); a bad frame
  // as a browser sees one, after which the host is beyond use.
  [[nodiscard]] std::expected<std::optional<Bytes>, HostOutput::BadFrame> receive(TimePoint deadline);
  bool timedOut() const { return timedOut_; }

  // Closes the host's input, as a browser does when the extension goes,
  // collects its log until it ends or `deadline` passes (then kills it),
  // and returns its exit status (128 + signal for a signal).
  int finish(TimePoint deadline);

  // The host's stderr so far, one entry per line.
  std::vector<std::string> logLines() const;

 private:
  explicit HostProcess(platform::Process process);
  // Waits for output on stdout (when `frames`) and stderr until `deadline`;
  // false when nothing more can come.
  bool pump(TimePoint deadline, bool frames);

  platform::Process process_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  platform::UniqueFd errors_;
  HostOutput frames_{Framing::maxMessageSize};
  std::string log_;
  bool timedOut_ = false;
};

}  // namespace velmora
