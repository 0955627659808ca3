#include "native-messaging/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "platform/system/SystemCall.h"

namespace velmora {

std::expected<HostProcess, std::string> HostProcess::start(const std::string& program,
                                                           std::vector<std::string> arguments) {
  // Started as a browser starts it: every stream a pipe.
  platform::Process::Options options;
  options.arguments = std::move(arguments);
  options.input = options.output = options.error = platform::Process::Stream::pipe;
  auto process = platform::Process::start(program, options);
  if (!process) return std::unexpected(process.error().description(program));
  HostProcess host(std::move(*process));
  // Only the host's input may block us; the others are polled.
  ::fcntl(host.input_.get(), F_SETFL, ::fcntl(host.input_.get(), F_GETFL) | O_NONBLOCK);
  return host;
}

HostProcess::HostProcess(platform::Process process)
    : process_(std::move(process)),
      input_(process_.takeInput()),
      output_(process_.takeOutput()),
      errors_(process_.takeError()) {}

bool HostProcess::send(std::string_view payload) {
  const auto frame = Framing::encode(payload, Framing::maxMessageSize);
  if (!frame || !input_) return false;
  // A hello fits the pipe many times over; a host that has not taken it
  // within a second does not read.
  const auto& clock = platform::Clock::steady();
  const auto deadline = clock->now() + std::chrono::seconds(1);
  const int fd = input_.get();
  const auto roomInTime = [&](std::size_t) -> std::expected<bool, platform::SystemError> {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock->now()).count();
    if (left <= 0) return false;
    return platform::System::waitUntilReady(fd, POLLOUT, static_cast<int>(left));
  };
  return platform::System::writeAll(fd, *frame, {}, roomInTime).has_value();
}

bool HostProcess::pump(TimePoint deadline, bool frames) {
  pollfd watched[2] = {{errors_ ? errors_.get() : -1, POLLIN, 0}, {frames && output_ ? output_.get() : -1, POLLIN, 0}};
  if (watched[0].fd < 0 && watched[1].fd < 0) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::Clock::steady()->now()).count();
  if (left <= 0) {
    timedOut_ = true;
    return false;
  }
  if (!platform::System::poll(watched, static_cast<int>(left))) return false;
  for (int i = 0; i < 2; ++i) {
    if (watched[i].fd < 0 || watched[i].revents == 0) continue;
    auto bytes = UnixSocket::read(watched[i].fd, UnixSocket::readChunkSize);
    if (!bytes) {
      (i == 0 ? errors_ : output_).reset();
    } else if (i == 0) {
      log_ += *bytes;
    } else {
      frames_.append(*bytes);
    }
  }
  return true;
}

std::expected<std::optional<Bytes>, HostOutput::BadFrame> HostProcess::receive(TimePoint deadline) {
  timedOut_ = false;
  for (;;) {
    auto frame = frames_.next();
    if (!frame || *frame) return frame;
    if (!output_) {
      if (auto unfinished = frames_.unfinished()) return std::unexpected(*unfinished);
      return std::nullopt;
    }
    if (!pump(deadline, true) && output_) return std::nullopt;
  }
}

int HostProcess::finish(TimePoint deadline) {
  input_.reset();
  output_.reset();
  while (errors_ && pump(deadline, false)) {
  }
  auto status = process_.wait(deadline);
  if (!status) status = process_.kill();
  return status->code();
}

std::vector<std::string> HostProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(log_);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace velmora
