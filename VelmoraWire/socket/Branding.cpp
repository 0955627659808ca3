#include "VelmoraWire/socket/Branding.h"

#include <algorithm>

#include "VelmoraWire/envelope/Unicode.h"
#include "VelmoraWire/socket/Paths.h"
#include "VelmoraWire/socket/SocketLocation.h"

namespace velmora::Branding {
namespace {

std::optional<std::string> usable(std::string_view candidate) {
  const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(candidate);
  if (trimmed.empty() || trimmed.starts_with("$(")) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::vector<std::string_view> chromeExtensionIDs() {
  std::vector<std::string_view> ids{devChromeExtensionID};
  if (storeChromeExtensionID) ids.push_back(*storeChromeExtensionID);
  return ids;
}

std::optional<std::string> teamID(const platform::Environment& environment,
                                  const platform::InfoDictionary* infoDictionary) {
  if (auto found = environment.find(teamIDEnvironmentKey); found != environment.end()) {
    if (auto team = usable(found->second)) return team;
  }
  if (infoDictionary != nullptr) {
    if (auto found = infoDictionary->find(teamIDInfoPlistKey);
        found != infoDictionary->end() && found->second.is_string()) {
      if (auto team = usable(found->second.get_ref<const std::string&>())) return team;
    }
  }
  return usable(buildTeamID);
}

bool isValidTeamID(std::string_view teamID) {
  return teamID.size() == 10 && std::all_of(teamID.begin(), teamID.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

std::string appGroupIdentifier(std::string_view teamID) {
  return std::string(teamID) + ".app.velmora";
}

std::string groupContainerDirectory(std::string_view teamID, std::string_view home) {
  return appendPath(appendPath(home, "Library/Group Containers"), appGroupIdentifier(teamID));
}

std::string applicationSupportDirectory(const platform::FileManager& fileManager) {
  const auto directories = fileManager.applicationSupportDirectories();
  const std::string base = directories.empty()
                               ? appendPath(fileManager.homeDirectoryForCurrentUser(), "Library/Application Support")
                               : directories.front();
  return appendPath(base, productName);
}

std::string defaultSocketPath() {
  const platform::Environment noEnvironment;
  const auto team = teamID(noEnvironment, &platform::mainBundleInfoDictionary());
  const std::string primary = SocketLocation::primaryDirectory(team, SocketLocation::userHomeDirectory());
  return SocketLocation::resolve(noEnvironment, primary, std::nullopt).path;
}

}  // namespace velmora::Branding
