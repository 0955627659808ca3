#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/stub/StubApp.h"

namespace velmora {

inline constexpr std::string_view stubAppUsage =
    "usage: velmora-stub-app [--socket PATH] [--verdict take|decline|silent|error] [--rev N]\n"
    "                        [--fetch-cookies URL] [--config FILE]\n"
    "\n"
    "Plays the Velmora application on its socket (by default where the clients\n"
    "look for it) and answers every connection until SIGINT or SIGTERM.\n"
    "--verdict: how download offers are answered (take); --rev: the\n"
    "configuration's revision (1); --fetch-cookies: ask for the cookies of URL\n"
    "after each hello; --config: a JSON object to push as the configuration.\n"
    "Exit status: 0 stopped, 1 no socket could be made, 2 bad arguments.\n";

// What velmora-stub-app was asked to do.
struct CommandLine {
  std::optional<std::string> socketPath;  // nothing: where the clients look for it
  StubApp::Options options;
  bool help = false;
  bool version = false;
};

// The settings in `arguments` (without the program's name), the --config
// file read and checked, or one line saying what is wrong with them.
[[nodiscard]] std::expected<CommandLine, std::string> parseCommandLine(std::span<const char* const> arguments);

}  // namespace velmora
