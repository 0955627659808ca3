#include "platform/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/SystemCall.h"

extern char** environ;

namespace velmora::platform::Workspace {
namespace {

constexpr std::string_view bundleSuffix = ".app";
constexpr std::string_view executableDirectory = "/Contents/MacOS/";

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Waits for `child` on a thread of its own, so no zombie stays behind
// however long the application runs.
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

std::string applicationExecutable(std::string_view appURL) {
  const std::string_view bundle = withoutTrailingSlashes(appURL);
  std::string_view name = bundle.substr(bundle.find_last_of('/') + 1);
  if (name.ends_with(bundleSuffix)) name.remove_suffix(bundleSuffix.size());
  std::string path(bundle);
  path.append(executableDirectory).append(name);
  return path;
}

void openApplication(std::string_view appURL, const OpenConfiguration&, const OpenCompletion& completion) {
  const std::string executable = applicationExecutable(appURL);
  char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The application must not keep the extension's working directory busy.
  posix_spawn_file_actions_addchdir_np(&files, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, executable.c_str(), &files, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    if (completion) completion("cannot start " + executable + ": " + std::strerror(spawned));
    return;
  }
  reapLater(child);
  if (completion) completion(std::nullopt);
}

}  // namespace velmora::platform::Workspace
