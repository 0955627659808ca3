#include "platform/standins/Workspace.h"

#include "platform/process/DetachedProcess.h"

namespace velmora::platform::Workspace {
namespace {

constexpr std::string_view bundleSuffix = ".app";
constexpr std::string_view executableDirectory = "/Contents/MacOS/";
// An application is a program of its own, not tied to whoever opened it.
constexpr DetachedProcessOptions applicationOptions{.silenceErrors = true, .ownSession = true};

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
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

std::expected<Process, Process::Failure> startApplication(std::string_view appURL) {
  return Process::start(applicationExecutable(appURL), detachedProcessOptions({}, applicationOptions));
}

void openApplication(std::string_view appURL, const OpenConfiguration&, const OpenCompletion& completion) {
  const std::string executable = applicationExecutable(appURL);
  const auto started = spawnDetached(executable, {}, applicationOptions);
  if (!started) {
    if (completion) completion(started.error().description(executable));
    return;
  }
  if (completion) completion(std::nullopt);
}

}  // namespace velmora::platform::Workspace
