#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/standins/FileManager.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"

// The one place where the system's identity is written down. Every other
// component takes bundle and signing identifiers, the socket's file name,
// the extension and host identifiers and the configuration keys from here.
namespace velmora::Branding {

inline constexpr std::string_view productName = "Velmora";
inline constexpr std::string_view bridgeExecutableName = "velmora-bridge";
inline constexpr std::string_view bridgeVersion = "0.3.0";
inline constexpr std::string_view appBundleID = "app.velmora.mac";
inline constexpr std::string_view socketFileName = "vm.sock";
inline constexpr std::string_view bridgeSigningIdentifier = "com.velmora.bridge";
inline constexpr std::string_view safariAppexSigningIdentifier = "app.velmora.mac.safari-extension";
inline constexpr std::string_view devChromeExtensionID = "kfbmhcjpaeodlgniebhafkcmpojdgiln";
inline constexpr std::optional<std::string_view> storeChromeExtensionID = std::nullopt;
// The add-on id of the Velmora extension in the Firefox-family browsers,
// which name an extension by the id its manifest declares.
inline constexpr std::string_view geckoAddonID = "extension@velmora.app";
inline constexpr std::string_view legacyHostID = "com.quenlark.bridge";
inline constexpr std::string_view hostID = bridgeSigningIdentifier;
inline constexpr std::string_view bundledBridgeRelativePath = "Contents/Helpers/velmora-bridge";
// Empty in this build; an empty team identifier is never used.
inline constexpr std::string_view buildTeamID = "";
inline constexpr std::string_view teamIDEnvironmentKey = "VELMORA_TEAM_ID";
inline constexpr std::string_view teamIDInfoPlistKey = "VelmoraTeamID";

// The browser extensions allowed to start the bridge: the development build,
// then the store build when there is one.
std::vector<std::string_view> chromeExtensionIDs();

// The code-signing team identifier: the first usable of the environment's
// "VELMORA_TEAM_ID", the info dictionary's "VelmoraTeamID" (text only) and
// buildTeamID. Usable means not empty after trimming white space and line
// breaks, and not an unexpanded "$(...)" build setting. Not validated.
std::optional<std::string> teamID(const platform::Environment& environment,
                                  const platform::InfoDictionary* infoDictionary);

// Ten characters, each an ASCII digit or upper-case ASCII letter.
bool isValidTeamID(std::string_view teamID);

// The application group named after the team: teamID + ".app.velmora".
std::string appGroupIdentifier(std::string_view teamID);

// home / "Library/Group Containers" / appGroupIdentifier(teamID).
std::string groupContainerDirectory(std::string_view teamID, std::string_view home);

// The file manager's first user application-support directory (or
// home / "Library/Application Support" when it has none) / "Velmora".
std::string applicationSupportDirectory(const platform::FileManager& fileManager);

// The socket path a process would use when it consults no environment: the
// main bundle's team identifier, the user's home, and the default fallback.
std::string defaultSocketPath();

}  // namespace velmora::Branding
