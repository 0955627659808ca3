#include "platform/codesigning/GuestCode.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/system/PeerCredentials.h"
#include "platform/system/SystemCall.h"

// Linux 6.5 and later hand out a pidfd for a socket's peer; Debian 12's
// headers predate the option.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmora::platform {
namespace {

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// True while the process behind `pidfd` has not exited (signal 0 delivers
// nothing; it only asks).
bool isRunning(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
  char state = '?';             // field 3: R, S, D, Z (exited, not reaped), X (dead) and the like
  std::uint64_t startTime = 0;  // field 22, in clock ticks after boot
};

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = procPath(pid, "stat");
  const auto fd = System::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  // One line of about 300 bytes: the command name is at most 16.
  std::array<char, 1024> buffer{};
  const auto size = System::read(fd->get(), buffer);
  if (!size || *size == 0) return std::nullopt;
  std::string_view line(buffer.data(), *size);
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: count fields from the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  ProcessStat stat;
  const auto statePosition = line.find_first_not_of(' ');
  if (statePosition == std::string_view::npos) return std::nullopt;
  stat.state = line[statePosition];
  constexpr int startTimeField = 22;
  std::size_t position = 0;
  for (int passed = 2; passed < startTimeField - 1; ++passed) {
    position = line.find_first_not_of(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
    position = line.find(' ', position);
    if (position == std::string_view::npos) return std::nullopt;
  }
  position = line.find_first_not_of(' ', position);
  if (position == std::string_view::npos) return std::nullopt;
  const auto [end, error] = std::from_chars(line.data() + position, line.data() + line.size(), stat.startTime);
  if (error != std::errc() || end == line.data() + position) return std::nullopt;
  return stat;
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  const auto stat = readProcessStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

bool isRunningSince(pid_t pid, std::uint64_t startTime) {
  const auto stat = readProcessStat(pid);
  return stat && stat->startTime == startTime && stat->state != 'Z' && stat->state != 'X';
}

std::optional<PeerToken> peerToken(int socket) {
  const auto credentials = peerCredentials(socket);
  if (!credentials) return std::nullopt;
  PeerToken token{credentials->pid, credentials->uid, credentials->gid, {}, std::nullopt};
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
    token.pidfd.reset(pidfd);  // the kernel makes pidfds close-on-exec
    return token;
  }
  if (errno != ENOPROTOOPT) return std::nullopt;  // the peer has gone
  // An older kernel: remember when the process started, to tell it from a
  // later process that gets the same pid.
  token.startTime = processStartTime(token.pid);
  if (!token.startTime) return std::nullopt;
  return token;
}

std::expected<UniqueFd, std::string> openGuestCode(const PeerToken& token) {
  if (token.pid <= 0) return std::unexpected("peer process is in another pid namespace");
  if (!token.pidfd && !token.startTime) return std::unexpected("peer token cannot confirm the process");
  const std::string path = procPath(token.pid, "exe");
  auto executable = System::open(path, O_RDONLY | O_CLOEXEC);
  if (!executable) return std::unexpected(systemErrorText(path, executable.error().errorNumber));
  // Only now, with the file open, ask whether the pid still names the
  // peer: had the peer exited and its pid been reused before the open, the
  // peer would no longer be running (or no longer have its start time).
  const bool same = token.pidfd ? isRunning(token.pidfd.get()) : processStartTime(token.pid) == token.startTime;
  if (!same) return std::unexpected("peer process has exited");
  return std::move(*executable);
}

namespace {

PeerCodeOpener& peerCodeOpener() {
  static auto* opener = new PeerCodeOpener();
  return *opener;
}

}  // namespace

void setPeerCodeOpener(PeerCodeOpener opener) {
  peerCodeOpener() = std::move(opener);
}

std::expected<UniqueFd, std::string> openPeerCode(int socket, const PeerToken& token) {
  if (const PeerCodeOpener& opener = peerCodeOpener()) return opener(socket);
  return openGuestCode(token);
}

}  // namespace velmora::platform
