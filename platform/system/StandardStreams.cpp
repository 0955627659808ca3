#include "platform/system/StandardStreams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>

#include "platform/system/Files.h"
#include "platform/system/SystemCall.h"

namespace velmora::platform {

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd && opened >= 0) ::close(opened);
  }
}

void ignoreFileSizeLimitSignal() {
  ::signal(SIGXFSZ, SIG_IGN);
}

void defaultFileSizeLimitSignal() {
  ::signal(SIGXFSZ, SIG_DFL);
}

int takeStandardOutput() {
  const int moved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(moved);
    return -1;
  }
  return moved;
}

int pipeMaxSize() {
  // Read once: a program widens both of its pipes at start.
  static const int size = [] {
    // The kernel's own default, for a system that does not say.
    constexpr int fallback = 1 << 20;
    const auto setting = Files::read("/proc/sys/fs/pipe-max-size", 64);
    long long value = 0;
    if (!setting || std::from_chars(setting->data(), setting->data() + setting->size(), value).ec != std::errc() ||
        value <= 0) {
      return fallback;
    }
    return static_cast<int>(std::min<long long>(value, 1LL << 30));
  }();
  return size;
}

std::optional<int> widenPipe(int fd, int bytes) {
  const auto status = System::fstat(fd);
  if (!status || !S_ISFIFO(status->st_mode)) return std::nullopt;
  // A refusal (the user's share of pipe memory spent) leaves the pipe as it
  // was; what it is now is the answer either way.
  ::fcntl(fd, F_SETPIPE_SZ, std::min(bytes, pipeMaxSize()));
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return std::nullopt;
  return size;
}

bool waitForHangup(int fd) {
  const auto status = System::fstat(fd);
  if (!status) return false;
  short events = 0;
  if (S_ISSOCK(status->st_mode)) {
    events = POLLRDHUP;
  } else if (!S_ISFIFO(status->st_mode)) {
    return false;
  }
  // Asking for no input events: poll returns only for the hang-up itself,
  // not for bytes still waiting to be read.
  pollfd watched{fd, events, 0};
  for (;;) {
    if (!System::poll(std::span(&watched, 1), -1)) return false;
    if (watched.revents & POLLNVAL) return false;
    if (watched.revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
  }
}

}  // namespace velmora::platform
