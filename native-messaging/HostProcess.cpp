#include "native-messaging/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "VelmoraWire/Framing.h"
#include "VelmoraWire/UnixSocket.h"
#include "platform/SystemCall.h"

extern char** environ;

namespace velmora {
namespace {

using platform::UniqueFd;

int statusOf(int raw) {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

}  // namespace

std::expected<HostProcess, std::string> HostProcess::start(const std::string& program, std::string_view origin) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  UniqueFd inRead(in[0]), inWrite(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  UniqueFd errRead(err[0]), errWrite(err[1]);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, inRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&files, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, errWrite.get(), STDERR_FILENO);
  // The host starts as a browser starts it: default signal handling, nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string originText(origin);
  std::string programText = program;
  char* arguments[] = {programText.data(), originText.data(), nullptr};
  HostProcess host;
  const int spawned = ::posix_spawn(&host.pid_, program.c_str(), &files, &attributes, arguments, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected("cannot start " + program + ": " + std::strerror(spawned));
  host.input_ = std::move(inWrite);
  host.output_ = std::move(outRead);
  host.errors_ = std::move(errRead);
  // Only the host's input may block us; the others are polled.
  ::fcntl(host.input_.get(), F_SETFL, ::fcntl(host.input_.get(), F_GETFL) | O_NONBLOCK);
  return host;
}

HostProcess::HostProcess(HostProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      frames_(std::move(other.frames_)),
      log_(std::move(other.log_)),
      timedOut_(other.timedOut_),
      status_(other.status_) {}

HostProcess::~HostProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    platform::retryOnInterrupt([&] { return ::waitpid(pid_, &raw, 0); });
  }
}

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
  int raw = 0;
  while (!status_) {
    const pid_t ended = platform::retryOnInterrupt([&] { return ::waitpid(pid_, &raw, WNOHANG); });
    if (ended == pid_) {
      status_ = statusOf(raw);
    } else if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      platform::retryOnInterrupt([&] { return ::waitpid(pid_, &raw, 0); });
      status_ = statusOf(raw);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return *status_;
}

std::vector<std::string> HostProcess::logLines() const {
  std::vector<std::string> lines;
  std::istringstream stream(log_);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace velmora
