#include "core/AppLaunchers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "VelmoraWire/Branding.h"
#include "VelmoraWire/SocketLocation.h"
#include "platform/SystemCall.h"

extern char** environ;

namespace velmora {
namespace {

constexpr std::string_view noLaunchKey = "VELMORA_NO_LAUNCH";

}  // namespace

const std::string OpenAppLauncher::openPath = VELMORA_OPEN_PATH;

void OpenAppLauncher::launch() const {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now().time_since_epoch().count();
  auto last = lastLaunch_.load();
  do {
    if (last != Clock::duration::min().count() && now - last < minimumInterval_.count()) return;
  } while (!lastLaunch_.compare_exchange_weak(last, now));
  run(openPath, arguments());
}

void OpenAppLauncher::spawn(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with SIGPIPE at its default and nothing blocked, not
  // with the dispositions of a relay that ignores SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, path.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return;
  // The open command returns at once; reap exactly this child.
  std::thread([child] { platform::retryOnInterrupt([&] { return ::waitpid(child, nullptr, 0); }); }).detach();
}

std::shared_ptr<const AppLauncher> OpenAppLauncher::forEnvironment(const platform::Environment& environment) {
  const auto overridePath = environment.find(SocketLocation::environmentKey);
  if (overridePath != environment.end() && !overridePath->second.empty()) return std::make_shared<NoAppLauncher>();
  const auto noLaunch = environment.find(noLaunchKey);
  if (noLaunch != environment.end() && noLaunch->second == "1") return std::make_shared<NoAppLauncher>();
  return std::make_shared<OpenAppLauncher>(std::string(Branding::appBundleID));
}

}  // namespace velmora
