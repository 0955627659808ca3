#pragma once

#include <optional>
#include <string_view>

namespace velmora::platform {

// What every program of the project answers the same way: -h/--help prints
// its usage on stdout and exits 0; --version prints its name and the
// project's version and exits 0; a bad command line prints one line naming
// the problem, behind the program's name, and a hint on stderr, and exits 2.
struct ProgramDescription {
  std::string_view name;   // "velmora-stub-app"
  std::string_view usage;  // starts with "usage: ", ends with a line feed
};

inline constexpr int exitBadArguments = 2;

// The project's version, as "0.3.0".
std::string_view projectVersion();

// The exit status when `argument` is -h, --help or --version, which it has
// answered; nothing for any other argument.
[[nodiscard]] std::optional<int> answerStandardOption(const ProgramDescription& program, std::string_view argument);

// What every program does first: a failed allocation ends the process at
// once, a file-size limit fails writes instead of ending it, and a lone
// -h, --help or --version argument is answered. The exit status when it was;
// nothing to go on.
[[nodiscard]] std::optional<int> beginProgram(const ProgramDescription& program, int argc, char** argv);

// Writes "NAME: PROBLEM" and "Try 'NAME --help'." to stderr; returns 2.
int reportBadArguments(const ProgramDescription& program, std::string_view problem);

}  // namespace velmora::platform
