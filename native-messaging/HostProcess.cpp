#include "native-messaging/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>
#include <utility>

#include "VelmoraWire/Framing.h"
#include "VelmoraWire/UnixSocket.h"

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
  std::string_view rest = *frame;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!rest.empty() && Clock::now() < deadline) {
    const ssize_t written = ::write(input_.get(), rest.data(), rest.size());
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return rest.empty();
}

bool HostProcess::pump(Clock::time_point deadline, bool frames) {
  pollfd watched[2] = {{errors_ ? errors_.get() : -1, POLLIN, 0}, {frames && output_ ? output_.get() : -1, POLLIN, 0}};
  if (watched[0].fd < 0 && watched[1].fd < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    timedOut_ = true;
    return false;
  }
  const int ready = ::poll(watched, 2, static_cast<int>(left));
  if (ready < 0 && errno != EINTR) return false;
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

std::expected<std::optional<Bytes>, HostOutput::BadFrame> HostProcess::receive(Clock::time_point deadline) {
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

int HostProcess::finish(Clock::time_point deadline) {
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
