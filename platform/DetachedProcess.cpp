#include "platform/DetachedProcess.h"

#include "platform/Process.h"

namespace velmora::platform {

int spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                  const DetachedProcessOptions& options) {
  Process::Options started;
  started.arguments = arguments;
  started.input = Process::Stream::null;
  started.output = Process::Stream::null;
  started.error = options.silenceErrors ? Process::Stream::null : Process::Stream::inherit;
  started.ownSession = options.ownSession;
  auto child = Process::start(path, started);
  if (!child) return child.error().errorNumber;
  std::move(*child).detach();
  return 0;
}

}  // namespace velmora::platform
