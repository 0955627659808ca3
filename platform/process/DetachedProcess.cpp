#include "platform/process/DetachedProcess.h"

#include "platform/system/Propagate.h"

namespace velmora::platform {

Process::Options detachedProcessOptions(const std::vector<std::string>& arguments,
                                        const DetachedProcessOptions& options) {
  Process::Options started;
  started.arguments = arguments;
  started.input = Process::Stream::null;
  started.output = Process::Stream::null;
  started.error = options.silenceErrors ? Process::Stream::null : Process::Stream::inherit;
  started.ownSession = options.ownSession;
  return started;
}

std::expected<void, Process::Failure> spawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                                                    const DetachedProcessOptions& options) {
  VELMORA_ASSIGN_OR_RETURN(Process child, Process::start(path, detachedProcessOptions(arguments, options)));
  std::move(child).detach();
  return {};
}

}  // namespace velmora::platform
