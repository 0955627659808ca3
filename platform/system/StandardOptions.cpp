#include "platform/system/StandardOptions.h"

#include <cstdio>
#include <string>

#include "platform/system/OutOfMemory.h"
#include "platform/system/StandardStreams.h"

namespace velmora::platform {

std::string_view projectVersion() {
  return VELMORA_VERSION;
}

std::optional<int> answerStandardOption(const ProgramDescription& program, std::string_view argument) {
  if (argument == "-h" || argument == "--help") {
    std::fwrite(program.usage.data(), 1, program.usage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (argument == "--version") {
    const std::string line = std::string(program.name) + " " + std::string(projectVersion()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return std::nullopt;
}

std::optional<int> beginProgram(const ProgramDescription& program, int argc, char** argv) {
  endProcessOnOutOfMemory();
  ignoreFileSizeLimitSignal();
  if (argc == 2) return answerStandardOption(program, argv[1]);
  return std::nullopt;
}

int reportBadArguments(const ProgramDescription& program, std::string_view problem) {
  const std::string name(program.name);
  const std::string text = name + ": " + std::string(problem) + "\nTry '" + name + " --help'.\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return exitBadArguments;
}

}  // namespace velmora::platform
