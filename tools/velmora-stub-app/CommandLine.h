#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/StubApp.h"

namespace velmora {

inline constexpr std::string_view stubAppUsage =
    "usage: velmora-stub-app [--socket PATH] [--verdict take|decline|silent|error] [--rev N] "
    "[--fetch-cookies URL] [--config FILE]";

// What velmora-stub-app was asked to do.
struct CommandLine {
  std::optional<std::string> socketPath;  // nothing: where the clients look for it
  StubApp::Options options;
  bool help = false;
};

// The settings in `arguments` (without the program's name), the --config
// file read and checked, or one line saying what is wrong with them.
[[nodiscard]] std::expected<CommandLine, std::string> parseCommandLine(std::span<const char* const> arguments);

}  // namespace velmora
