#include "VelmoraWire/socket/SocketLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/Paths.h"
#include "platform/standins/FileManager.h"
#include "platform/system/Files.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UserAccount.h"

namespace velmora::SocketLocation {
namespace {

// mkdir -p with mode 0700 for every directory it creates (set explicitly, so
// the umask cannot take the owner's search permission away).
std::expected<void, std::string> makeDirectories(const std::string& directory) {
  if (const auto status = platform::System::stat(directory)) {
    if (S_ISDIR(status->st_mode)) return {};
    return std::unexpected(platform::systemErrorText(directory, ENOTDIR));
  }
  const std::string parent = platform::Files::parentFolder(directory);
  if (parent != directory) {
    if (auto made = makeDirectories(parent); !made) return made;
  }
  if (auto made = platform::System::mkdir(directory, 0700); !made && made.error().errorNumber != EEXIST) {
    return std::unexpected(platform::systemErrorText(directory, made.error().errorNumber));
  }
  if (auto changed = platform::System::chmod(directory, 0700); !changed) {
    return std::unexpected(platform::systemErrorText(directory, changed.error().errorNumber));
  }
  return {};
}

}  // namespace

Resolved resolve(const platform::Environment& environment, const platform::InfoDictionary* infoDictionary,
                 std::string_view home, const std::optional<std::string>& fallbackDirectory) {
  const auto teamID = Branding::teamID(environment, infoDictionary);
  return resolve(environment, primaryDirectory(teamID, home), fallbackDirectory);
}

std::optional<std::string> overridePath(const platform::Environment& environment) {
  const auto found = environment.find(environmentKey);
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

Resolved resolve(const platform::Environment& environment, std::string_view primaryDirectory,
                 const std::optional<std::string>& fallbackDirectory) {
  if (auto path = overridePath(environment)) return {std::move(*path), Source::override};
  std::string candidate = appendPath(primaryDirectory, Branding::socketFileName);
  if (fits(candidate)) return {std::move(candidate), Source::primary};
  const std::string directory = fallbackDirectory ? *fallbackDirectory : defaultFallbackDirectory();
  return {appendPath(directory, Branding::socketFileName), Source::fallback};
}

std::string primaryDirectory(const std::optional<std::string>& teamID, std::string_view home) {
  if (teamID && Branding::isValidTeamID(*teamID)) return Branding::groupContainerDirectory(*teamID, home);
  return appendPath(appendPath(home, "Library/Application Support"), Branding::productName);
}

std::string userHomeDirectory() {
  if (auto home = platform::homeDirectoryFromUserDatabase()) return *home;
  return platform::defaultFileManager().homeDirectoryForCurrentUser();
}

bool fits(std::string_view path) {
  return path.size() <= maxPathBytes;
}

std::string defaultFallbackDirectory() {
  const std::string base = platform::perUserTemporaryDirectory().value_or("/tmp/velmora-" + std::to_string(::getuid()));
  return appendPath(base, "velmora");
}

std::expected<void, std::string> prepareDirectory(std::string_view socketPath) {
  return makeDirectories(platform::Files::parentFolder(socketPath));
}

}  // namespace velmora::SocketLocation
