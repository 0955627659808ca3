// The hosts' real policy applied in a forked child: what an intruder in a
// parser would try fails, what the host itself needs still works.
#include "platform/confinement/Confinement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/GuestCode.h"
#include "platform/confinement/LaunchHelper.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int patienceMs = 10000;

// A listening socket at `path`, close-on-exec.
UniqueFd listenAt(const std::string& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(listener.get(), 8), 0);
  return listener;
}

// 0 when a connection to `path` is made, else errno.
int connectTo(const std::string& path, UniqueFd* kept = nullptr) {
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (kept != nullptr) *kept = std::move(client);
  return 0;
}

// 0 when `result` is not -1, else errno; a descriptor it gives is closed.
int outcomeOf(long result) {
  if (result == -1) return errno;
  return 0;
}
int openOutcome(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}
int socketOutcome(int family, int type) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

class ConfinementTest : public ::testing::Test {
 protected:
  ConfinementTest() {
    fs::create_directories(socketFolder);
    fs::create_directories(otherFolder);
    testing::writeFile(existing, "kept\n");
    fs::create_directories(fs::path(trustStoreFile).parent_path());
    testing::writeFile(trustStoreFile, "anchors\n");
  }
  ~ConfinementTest() override { fs::remove(trustStoreFile); }

  // Runs `operations` in a child confined by the hosts' policy, after
  // `prepare` ran there unconfined, and gives what each returned: 0 or errno.
  std::map<std::string, int> inConfinedChild(const std::function<void()>& prepare,
                                             const std::function<std::map<std::string, int>()>& operations) {
    int results[2];
    EXPECT_EQ(::pipe2(results, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(results[0]);
      prepare();
      const Confinement::Outcome outcome = Confinement::apply(Confinement::hostPolicy(socketPath, true));
      std::ostringstream text;
      text << "complete " << (outcome.missingLine() ? 1 : 0) << "\n";
      for (const auto& [name, error] : operations()) text << name << " " << error << "\n";
      const std::string bytes = text.str();
      (void)!::write(results[1], bytes.data(), bytes.size());
      ::_exit(0);
    }
    ::close(results[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
      pollfd readable{results[0], POLLIN, 0};
      if (::poll(&readable, 1, patienceMs) <= 0) break;
      const ssize_t got = ::read(results[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(results[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::map<std::string, int> outcome;
    std::istringstream lines(text);
    for (std::string name; lines >> name;) lines >> outcome[name];
    return outcome;
  }

  testing::TempDirectory directory;
  const std::string socketFolder = directory.path() + "/app";
  const std::string socketPath = socketFolder + "/vm.sock";
  const std::string otherFolder = directory.path() + "/other";
  const std::string existing = directory.path() + "/existing";
  // Beside the trust store the check reads, under a name of this test's own.
  const std::string trustStoreFile = (fs::path(CodeSigning::TrustStore::systemPath()).parent_path() /
                                      ("confinement-test-" + std::to_string(::getpid())))
                                         .string();
};

TEST_F(ConfinementTest, WhatAnIntruderTriesFailsAndWhatTheHostNeedsWorks) {
  UniqueFd application = listenAt(socketPath);
  UniqueFd elsewhere = listenAt(otherFolder + "/other.sock");
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  UniqueFd logRead(logPipe[0]), logWrite(logPipe[1]);
  const pid_t parent = ::getpid();
  const bool restrictsSocketFiles = (Landlock::supportedAccess(Landlock::Access::connectUnix) != 0);
  const bool scopesSignals = (Landlock::supportedScopes(Landlock::Scope::signal) != 0);

  const auto results =
      inConfinedChild([&] { ::dup2(logWrite.get(), STDERR_FILENO); },
                      [&] {
                        std::map<std::string, int> r;
                        char byte = 0;
                        iovec local{&byte, 1}, remote{&byte, 1};
                        r["create"] = openOutcome(directory.path() + "/new", O_WRONLY | O_CREAT | O_EXCL);
                        r["append"] = openOutcome(existing, O_WRONLY | O_APPEND);
                        r["truncate"] = outcomeOf(::truncate(existing.c_str(), 0));
                        r["mkdir"] = outcomeOf(::mkdir((directory.path() + "/folder").c_str(), 0700));
                        r["rename"] = outcomeOf(::rename(existing.c_str(), (directory.path() + "/renamed").c_str()));
                        r["unlink"] = outcomeOf(::unlink(existing.c_str()));
                        r["inet"] = socketOutcome(AF_INET, SOCK_STREAM);
                        r["inet6"] = socketOutcome(AF_INET6, SOCK_DGRAM);
                        r["netlink"] = socketOutcome(AF_NETLINK, SOCK_RAW);
                        r["process_vm_readv"] = outcomeOf(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
                        r["ptrace"] = outcomeOf(::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr));
                        r["other-socket-file"] = connectTo(otherFolder + "/other.sock");
                        r["signal-outside"] = outcomeOf(::kill(parent, 0));
                        r["application-socket"] = connectTo(socketPath);
                        r["log"] = outcomeOf(::write(STDERR_FILENO, "logged\n", 7));
                        int pipe[2];
                        r["pipe"] = outcomeOf(::pipe2(pipe, O_CLOEXEC));
                        r["pipe-write"] = outcomeOf(::write(pipe[1], "x", 1));
                        r["read-trust-store"] = openOutcome(trustStoreFile, O_RDONLY);
                        r["read-own-status"] = openOutcome("/proc/self/stat", O_RDONLY);
                        r["read-linker-cache"] = openOutcome("/etc/ld.so.cache", O_RDONLY);
                        char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
                        r["exec"] = outcomeOf(::execve("/bin/true", argv, environ));
                        return r;
                      });

  ASSERT_EQ(results.count("exec"), 1u) << "the child did not report (did it run a program?)";
  const struct {
    std::string_view operation;
    bool works;
    bool checked = true;
  } kCases[] = {
      {"create", false},
      {"append", false},
      {"truncate", false},
      {"mkdir", false},
      {"rename", false},
      {"unlink", false},
      {"inet", false},
      {"inet6", false},
      {"netlink", false},
      {"process_vm_readv", false},
      {"ptrace", false},
      {"exec", false},
      {"other-socket-file", false, restrictsSocketFiles},
      {"signal-outside", false, scopesSignals},
      {"application-socket", true},
      {"log", true},
      {"pipe", true},
      {"pipe-write", true},
      {"read-trust-store", true},
      {"read-own-status", true},
      {"read-linker-cache", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.operation);
    if (!c.checked) continue;
    const auto found = results.find(std::string(c.operation));
    ASSERT_NE(found, results.end());
    if (c.works) {
      EXPECT_EQ(found->second, 0) << std::strerror(found->second);
    } else {
      EXPECT_NE(found->second, 0);
    }
  }
  EXPECT_TRUE(fs::exists(existing));
  EXPECT_EQ(testing::readFile(existing), "kept\n");
  EXPECT_FALSE(fs::exists(directory.path() + "/new"));
  char logged[16] = {};
  EXPECT_EQ(::read(logRead.get(), logged, sizeof logged), 7);
}

// The confined host cannot open the executable of a process outside its
// sandbox, which the application check must read: its launch helper,
// forked before, opens it and starts programs that are not confined.
TEST_F(ConfinementTest, TheLaunchHelperOpensThePeersCodeAndStartsWhatIsNotConfined) {
  UniqueFd application = listenAt(socketPath);
  const std::string marker = directory.path() + "/started";
  std::shared_ptr<LaunchHelper> helper;
  const auto results = inConfinedChild(
      [&] {
        Process::Options options;
        options.arguments = {"-c", "grep NoNewPrivs /proc/self/status > " + marker};
        options.input = Process::Stream::null;
        options.output = Process::Stream::null;
        helper = *LaunchHelper::start([options] { return Process::start("/bin/sh", options); });
      },
      [&] {
        std::map<std::string, int> r;
        UniqueFd connection;
        r["connect"] = connectTo(socketPath, &connection);
        const auto token = peerToken(connection.get());
        r["open-directly"] = token && openGuestCode(*token) ? 0 : EACCES;
        const auto code = helper->openPeerCode(connection.get());
        r["open-through-helper"] = code ? 0 : EACCES;
        if (code) {
          const auto opened = System::fstat(code->get());
          const auto self = System::stat("/proc/self/exe");
          r["same-file"] = opened && self && opened->st_ino == self->st_ino ? 0 : ESRCH;
        }
        r["launch"] = helper->launch() ? 0 : ECHILD;
        return r;
      });
  const struct {
    std::string_view operation;
    bool works;
  } kCases[] = {
      {"connect", true}, {"open-directly", false}, {"open-through-helper", true}, {"same-file", true}, {"launch", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.operation);
    const auto found = results.find(std::string(c.operation));
    ASSERT_NE(found, results.end());
    EXPECT_EQ(found->second == 0, c.works) << found->second;
  }
  // Written from outside the sandbox, by a program without no-new-privileges.
  for (int wait = 0; wait < 500 && testing::readFile(marker).empty(); ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::readFile(marker), "NoNewPrivs:\t0\n");
}

// What a kernel lacks is said in one line; nothing missing, no line.
TEST(ConfinementOutcome, SaysWhatIsMissingInOneLine) {
  const struct {
    std::string_view name;
    int landlockABI;
    std::uint64_t unrestricted;
    std::uint64_t unscoped;
    std::optional<std::string> filterFailure;
    std::optional<std::string> line;
  } kCases[] = {
      {"everything", 11, 0, 0, std::nullopt, std::nullopt},
      {"no Landlock", 0, 0, 0, std::nullopt, "confined in part: no Landlock in this kernel: files stay writable"},
      {"an older ABI", 3, Landlock::Access::ioctlDev | Landlock::Access::connectUnix, Landlock::Scope::all,
       std::nullopt,
       "confined in part: Landlock ABI 3 does not restrict device ioctls, connecting to socket files, abstract "
       "sockets, signals to other processes"},
      {"no filter", 11, 0, 0, "seccomp_load: Invalid argument",
       "confined in part: no system-call filter: seccomp_load: Invalid argument"},
      {"no Landlock and no filter", 0, 0, 0, "seccomp_load: Invalid argument",
       "confined in part: no Landlock in this kernel: files stay writable; no system-call filter: seccomp_load: "
       "Invalid argument"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Confinement::Outcome outcome;
    outcome.noNewPrivileges = true;
    outcome.landlockABI = c.landlockABI;
    outcome.unrestricted = c.unrestricted;
    outcome.unscoped = c.unscoped;
    outcome.filterFailure = c.filterFailure;
    EXPECT_EQ(outcome.missingLine(), c.line);
  }
}

}  // namespace
}  // namespace velmora::platform
