#include "platform/process/DetachedProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/standins/Workspace.h"
#include "platform/system/UniqueFd.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto patience = 5s;

// Whether `path` exists within `timeout`.
bool appears(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether /proc/PID is gone within `timeout`: a child left a zombie keeps it.
bool processGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fs::exists("/proc/" + std::to_string(pid))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One line "Name:\tvalue" of /proc/PID/status.
std::string statusField(pid_t pid, std::string_view name) {
  std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(name) + ":\t")) return line.substr(name.size() + 2);
  }
  return "";
}

// Field 6 of /proc/PID/stat: the session.
pid_t sessionOf(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group, session;
  rest >> state >> parent >> group >> session;
  return static_cast<pid_t>(std::stol(session));
}

// Both ways of starting a program that this process does not wait for: the
// open command as the bridge starts it, and an application bundle as the
// workspace opens it. Each child runs on its own, starts as from a shell
// whatever this process set, leaks none of our descriptors, and is reaped.
TEST(DetachedProcessTest, StartsTheChildOnItsOwnAndReapsIt) {
  const std::string ourStderr = fs::read_symlink("/proc/self/fd/2").string();
  const std::string ourDirectory = fs::current_path().string();
  const struct {
    std::string_view name;
    std::function<bool(const std::string& bundle, const std::string& executable)> start;  // true once started
    std::string_view arguments;
    bool silenced;
    bool ownSession;
  } kCases[] = {
      {"spawnDetached with its defaults",
       [](const std::string&, const std::string& executable) {
         return spawnDetached(executable, {"-g", "-b", "app.velmora.mac"}).has_value();
       },
       "-g -b app.velmora.mac", false, false},
      {"spawnDetached as a program of its own",
       [](const std::string&, const std::string& executable) {
         return spawnDetached(executable, {}, {.silenceErrors = true, .ownSession = true}).has_value();
       },
       "", true, true},
      {"Workspace::openApplication",
       [](const std::string& bundle, const std::string&) {
         bool started = false;
         Workspace::openApplication(bundle, {}, [&](const std::optional<std::string>& error) {
           started = !error;
           if (error) ADD_FAILURE() << *error;
         });
         return started;
       },
       "", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const testing::TempDirectory directory;
    const std::string bundle = directory.path() + "/Probe.app";
    const std::string executable = Workspace::applicationExecutable(bundle);
    const std::string report = directory.path() + "/report";
    fs::create_directories(fs::path(executable).parent_path());
    // Reports its pid and arguments, then becomes a process that waits, for
    // the test to look at.
    const std::string script =
        "#!/bin/sh\n"
        "report='" +
        report +
        "'\n"
        "echo \"$$ $*\" > \"$report.tmp\"\n"
        "mv \"$report.tmp\" \"$report\"\n"
        "exec sleep 60\n";
    testing::writeFile(executable, script);
    fs::permissions(executable, fs::perms::owner_all);

    // What the child must not inherit: a descriptor without close-on-exec
    // (numbered above any that sleep opens for itself while it starts), a
    // blocked signal, an ignored SIGPIPE and an ignored SIGXFSZ.
    const UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const UniqueFd leaky(::fcntl(devNull.get(), F_DUPFD, 100));
    ASSERT_TRUE(leaky);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    const auto previousFileSize = ::signal(SIGXFSZ, SIG_IGN);
    const bool started = c.start(bundle, executable);
    ::signal(SIGXFSZ, previousFileSize);
    ::signal(SIGPIPE, previousPipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);

    ASSERT_TRUE(appears(report, patience));
    std::istringstream line(testing::readFile(report));
    pid_t pid = 0;
    line >> pid;
    std::string arguments;
    std::getline(line >> std::ws, arguments);
    EXPECT_EQ(arguments, c.arguments);
    // The shell has become sleep once its name is sleep's.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (testing::readFile("/proc/" + std::to_string(pid) + "/comm") != "sleep\n" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_FALSE(fs::exists(proc + "/fd/" + std::to_string(leaky.get()))) << "our descriptor leaked";
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), c.silenced ? "/dev/null" : ourStderr);
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    const unsigned long long ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored";
    EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0u) << "SIGXFSZ is ignored";
    if (c.ownSession) {
      EXPECT_EQ(sessionOf(pid), pid) << "the child leads a session of its own";
      EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
    } else {
      EXPECT_EQ(sessionOf(pid), ::getsid(0));
      EXPECT_EQ(fs::read_symlink(proc + "/cwd"), ourDirectory);
    }

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(processGone(pid, patience)) << "no zombie is left behind";
  }
}

TEST(DetachedProcessTest, AProgramThatCannotStartReportsWhy) {
  const testing::TempDirectory directory;
  const std::string missing = directory.path() + "/missing";
  const auto started = spawnDetached(missing, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().errorNumber, ENOENT);
  EXPECT_EQ(started.error().description(missing), "cannot start " + missing + ": " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace velmora::platform
