#include "CommandLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonWriter.h"
#include "VelmoraWire/envelope/Unicode.h"
#include "platform/system/OptionParser.h"
#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"

namespace velmora {
namespace {

using nlohmann::json;

constexpr std::string_view socketOption = "--socket";
constexpr std::string_view verdictOption = "--verdict";
constexpr std::string_view revOption = "--rev";
constexpr std::string_view fetchCookiesOption = "--fetch-cookies";
constexpr std::string_view configOption = "--config";

// The configuration is pushed in one frame, so it can be no larger than one.
constexpr std::size_t maxConfigBytes = StubApp::maxMessageSize;

std::string verdictChoices() {
  std::string choices;
  for (StubApp::Verdict verdict : StubApp::allVerdicts) {
    if (!choices.empty()) choices += ", ";
    choices += StubApp::rawValue(verdict);
  }
  return choices;
}

std::expected<json, std::string> readConfig(const std::string& path) {
  const auto unreadable = [&](int error) {
    return std::unexpected("cannot read config file " + jsonQuoted(path) + ": " + std::strerror(error));
  };
  // Not Files::read: a configuration may come from a pipe (a shell's
  // process substitution), which is read as it comes, waiting for a writer.
  const auto fd = platform::System::open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return unreadable(fd.error().errorNumber);
  Bytes contents;
  char buffer[65536];
  for (;;) {
    const auto count = platform::System::read(fd->get(), buffer);
    if (!count) return unreadable(count.error().errorNumber);
    if (*count == 0) break;
    contents.append(buffer, *count);
    if (contents.size() > maxConfigBytes) {
      return std::unexpected("config file " + jsonQuoted(path) + " is larger than " + std::to_string(maxConfigBytes) +
                             " bytes");
    }
  }
  auto config = readJson(contents);
  if (!config) return std::unexpected("config file " + jsonQuoted(path) + " is not valid JSON");
  if (!config->is_object()) return std::unexpected("config file " + jsonQuoted(path) + " does not hold a JSON object");
  return std::move(*config);
}

}  // namespace

std::expected<CommandLine, std::string> parseCommandLine(std::span<const char* const> arguments) {
  CommandLine result;
  std::optional<std::string> configPath;
  std::set<std::string_view> seen;
  using platform::OptionResult;
  // Help and version answer at once, whatever follows.
  const auto standard = [&result](std::string_view name) {
    return platform::Option{name, false,
                            [&result, name](std::string_view) -> OptionResult {
                              result.help = name != "--version";
                              result.version = name == "--version";
                              return {};
                            },
                            true};
  };
  // Each setting is given at most once.
  const auto once = [&seen](platform::Option option) {
    option.take = [&seen, name = option.name, take = std::move(option.take)](std::string_view value) -> OptionResult {
      if (!seen.insert(name).second) return std::unexpected(std::string(name) + " is given more than once");
      return take(value);
    };
    return option;
  };
  const platform::Option options[] = {
      standard("-h"),
      standard("--help"),
      standard("--version"),
      once(platform::valueOption(socketOption, result.socketPath)),
      once({verdictOption, true,
            [&](std::string_view value) -> OptionResult {
              const auto verdict = StubApp::verdict(value);
              if (!verdict) {
                return std::unexpected(std::string(verdictOption) + " must be one of " + verdictChoices() + ", not " +
                                       jsonQuoted(value));
              }
              result.options.verdict = *verdict;
              return {};
            }}),
      once({revOption, true,
            [&](std::string_view value) -> OptionResult {
              std::int64_t rev = 0;
              const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), rev);
              if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                return std::unexpected(std::string(revOption) + " must be a 64-bit integer, not " + jsonQuoted(value));
              }
              result.options.rev = rev;
              return {};
            }}),
      once({fetchCookiesOption, true,
            [&](std::string_view value) -> OptionResult {
              // The URL goes into envelopes through the JSON writer, which
              // refuses text that is not UTF-8: ask it now rather than when
              // the first hello arrives.
              if (!Unicode::isWellFormed(value)) {
                return std::unexpected(std::string(fetchCookiesOption) + " must be UTF-8 text, not " +
                                       jsonQuoted(value));
              }
              result.options.fetchCookiesURL = std::string(value);
              return {};
            }}),
      once(platform::valueOption(configOption, configPath)),
  };
  VELMORA_RETURN_IF_ERROR(platform::parseOptions(arguments, options, [](std::string_view argument) -> OptionResult {
    return std::unexpected("unknown argument " + jsonQuoted(argument));
  }));
  if (result.help || result.version) return result;
  if (configPath) {
    VELMORA_ASSIGN_OR_RETURN(result.options.config, readConfig(*configPath));
  }
  return result;
}

}  // namespace velmora
