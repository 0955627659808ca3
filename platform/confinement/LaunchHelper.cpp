#include "platform/confinement/LaunchHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include "platform/codesigning/GuestCode.h"

namespace velmora::platform {
namespace {

// The requests, one byte each; a peer's code also hands the socket over.
constexpr char launchRequest = 'l';
constexpr char peerCodeRequest = 'c';
// Room for a reply: a status and a reason.
constexpr std::size_t replyBytes = 512;
constexpr std::string_view helperGone = "the launch helper has gone";
constexpr std::string_view helperRequest = "request to the launch helper";

// The helper's end of the pair, where it is moved before it closes the rest.
constexpr int helperChannel = 3;

// Sends `bytes`, with `fd` (if not negative) as its one descriptor.
bool sendMessage(int channel, std::string_view bytes, int fd) {
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return retryOnInterrupt([&] { return ::sendmsg(channel, &message, MSG_NOSIGNAL); }) ==
         static_cast<ssize_t>(bytes.size());
}

struct Message {
  std::string bytes;  // empty at the end of the pair
  UniqueFd fd;        // the descriptor that came with it, if any
};

Message receiveMessage(int channel) {
  Message received;
  received.bytes.resize(replyBytes);
  iovec data{received.bytes.data(), received.bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t size = retryOnInterrupt([&] { return ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC); });
  received.bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      received.fd.reset(fd);
    }
  }
  return received;
}

// A launch's reply: the failed step and errno, both 0 for a start.
struct LaunchReply {
  int step = 0;
  int errorNumber = 0;
};

std::string launchReply(const std::expected<Process, Process::Failure>& started) {
  LaunchReply reply;
  if (!started) reply = {static_cast<int>(started.error().step) + 1, started.error().errorNumber};
  return std::string(reinterpret_cast<const char*>(&reply), sizeof reply);
}

// Descriptors 0 and 1 on /dev/null, standard error kept, `channel` moved to
// helperChannel, and every other descriptor closed: the helper must not
// hold the browser's streams open after the host has gone.
void keepOnly(int channel) {
  ::dup2(channel, helperChannel);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::close_range(helperChannel + 1, ~0U, 0);
}

// The helper's life: requests until the host's end closes, each child
// reaped when it ends. It never returns.
[[noreturn]] void serve(const LaunchHelper::Start& start) {
  // Never destroyed: at the end the helper leaves what still runs (an
  // application it started) to the system, which adopts and reaps it.
  auto* children = new std::list<Process>();
  for (;;) {
    std::vector<pollfd> watched{{helperChannel, POLLIN, 0}};
    bool polled = true;
    for (const Process& child : *children) {
      if (child.exitNotice() < 0) polled = false;
      watched.push_back({child.exitNotice(), POLLIN, 0});
    }
    // Without pidfds, ended children are looked for every 100 ms.
    (void)System::poll(watched, polled ? -1 : 100);
    children->remove_if([](Process& child) { return child.wait(Process::Clock::now()).has_value(); });
    if (watched.front().revents == 0) continue;

    Message request = receiveMessage(helperChannel);
    if (request.bytes.empty()) break;
    if (request.bytes == std::string_view(&launchRequest, 1)) {
      auto started = start();
      (void)sendMessage(helperChannel, launchReply(started), -1);
      if (started) children->push_back(std::move(*started));
    } else if (request.bytes == std::string_view(&peerCodeRequest, 1) && request.fd) {
      const auto token = peerToken(request.fd.get());
      auto code = token ? openGuestCode(*token) : std::unexpected(std::string("the peer has gone"));
      request.fd.reset();
      if (code) {
        (void)sendMessage(helperChannel, "+", code->get());
      } else {
        (void)sendMessage(helperChannel, "-" + code.error().substr(0, replyBytes - 1), -1);
      }
    } else {
      (void)sendMessage(helperChannel, "-unknown request", -1);
    }
  }
  ::_exit(0);
}

}  // namespace

std::expected<std::shared_ptr<LaunchHelper>, SystemError> LaunchHelper::start(Start start) {
  int ends[2];
  // Datagrams in order: each request and each reply is one message.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(SystemError{"socketpair", errno});
  }
  UniqueFd host(ends[0]);
  UniqueFd helper(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SystemError{"fork", errno});
  if (pid == 0) {
    host.reset();
    keepOnly(helper.release());
    serve(start);
  }
  return std::shared_ptr<LaunchHelper>(new LaunchHelper(std::move(host), pid));
}

std::expected<std::shared_ptr<LaunchHelper>, SystemError> LaunchHelper::startForHost(Start start) {
  auto helper = LaunchHelper::start(std::move(start));
  if (!helper) return helper;
  // Kept for the whole process: a check may run while it ends.
  auto* kept = new std::shared_ptr<LaunchHelper>(*helper);
  setPeerCodeOpener([kept](int socket) { return (*kept)->openPeerCode(socket); });
  return helper;
}

LaunchHelper::~LaunchHelper() {
  channel_.reset();
  retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
}

void LaunchHelper::reapEnded() const {
  (void)retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
}

std::expected<void, Process::Failure> LaunchHelper::launch() const {
  MutexLock held(requestLock_);
  if (!sendMessage(channel_.get(), std::string_view(&launchRequest, 1), -1)) {
    const int error = errno;
    if (error == EPIPE) reapEnded();
    return std::unexpected(Process::Failure{Process::Failure::Step::start, error});
  }
  const Message reply = receiveMessage(channel_.get());
  LaunchReply result;
  if (reply.bytes.size() != sizeof result) {
    if (reply.bytes.empty()) reapEnded();
    return std::unexpected(Process::Failure{Process::Failure::Step::start, EPIPE});
  }
  std::memcpy(&result, reply.bytes.data(), sizeof result);
  if (result.step == 0) return {};
  return std::unexpected(Process::Failure{static_cast<Process::Failure::Step>(result.step - 1), result.errorNumber});
}

std::expected<UniqueFd, std::string> LaunchHelper::openPeerCode(int socket) const {
  MutexLock held(requestLock_);
  if (!sendMessage(channel_.get(), std::string_view(&peerCodeRequest, 1), socket)) {
    const int error = errno;
    if (error == EPIPE) reapEnded();
    return std::unexpected(systemErrorText(helperRequest, error));
  }
  Message reply = receiveMessage(channel_.get());
  if (reply.bytes.empty()) {
    reapEnded();
    return std::unexpected(std::string(helperGone));
  }
  if (reply.bytes.front() == '+' && reply.fd) return std::move(reply.fd);
  return std::unexpected(reply.bytes.substr(1));
}

}  // namespace velmora::platform
