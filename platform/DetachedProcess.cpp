#include "platform/DetachedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/SystemCall.h"

extern char** environ;

namespace velmora::platform {
namespace {

void reapLater(pid_t child) {
  const auto reap = [child] { retryOnInterrupt([&] { return ::waitpid(child, nullptr, 0); }); };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare the child is reaped by whoever calls
    // waitpid(-1); the process stays a zombie until then, not running.
  }
}

}  // namespace

int spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                  const DetachedProcessOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.silenceErrors) posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A program of its own must not keep our working directory busy.
  if (options.ownSession) posix_spawn_file_actions_addchdir_np(&files, "/");

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, path.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return spawned;
  reapLater(child);
  return 0;
}

}  // namespace velmora::platform
