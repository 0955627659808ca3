#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The native-messaging host manifest: the JSON file that tells a browser
// which program to start for a host name and which extensions may start it.
// Pure functions of values; reading and writing the files is ManifestFile's.
namespace velmora::HostManifest {

// The two kinds of browser, by how their manifests name the extensions that
// may start a host: a Chromium-family browser by origin ("allowed_origins"),
// a Firefox-family (Gecko) browser by add-on id ("allowed_extensions"). All
// other members are the same.
enum class Family { chromium, gecko };

// The host names velmora-bridge answers to: its own and the former
// product's, so that extensions of that product keep working.
std::array<std::string_view, 2> ourHostNames();

// What a browser shows for the host.
std::string description();

// The file a browser opens for host `name`: name + ".json".
std::string fileName(std::string_view name);

// A name a browser accepts: lower-case ASCII letters, digits, "." and "_",
// not empty, no "." first or last, no "..".
bool isValidName(std::string_view name);

// An extension identifier: 32 letters a to p.
bool isValidExtensionID(std::string_view id);

// An add-on id: "name@domain" (letters, digits, "-", "." and "_", the domain
// not empty) or a GUID in braces, at most 80 characters.
bool isValidAddonID(std::string_view id);

// Whether `id` has the form a browser of `family` names extensions by.
bool isValidIdentifier(Family family, std::string_view id);

// That form in words, for messages: "an add-on id (name@domain or {GUID})".
std::string_view identifierForm(Family family);

// "chrome-extension://" + id + "/", the only origin form a browser accepts.
std::string allowedOrigin(std::string_view extensionID);

// The manifest for host `name` that starts `programPath` for the extensions
// `extensionIDs`, as a browser of `family` reads it. Fails, saying why, on a
// name or extension identifier a browser would refuse and on a path that is
// not absolute or not UTF-8.
[[nodiscard]] std::expected<nlohmann::json, std::string> make(std::string_view name, std::string_view programPath,
                                                              std::span<const std::string_view> extensionIDs,
                                                              Family family = Family::chromium);

// The file's text: indented JSON and a final line feed.
std::string text(const nlohmann::json& manifest);

// Why a browser looking up `expectedName` would refuse `manifest` or refuse
// one of `requiredExtensionIDs`, one sentence each; empty when it would
// start the host for them. Checks the contents only, not the program.
std::vector<std::string> problems(const nlohmann::json& manifest, std::string_view expectedName,
                                  std::span<const std::string_view> requiredExtensionIDs,
                                  Family family = Family::chromium);

// The "path" member when it is a string, else empty.
std::string programPath(const nlohmann::json& manifest);

// True when we wrote the manifest: it is for one of our host names and
// carries our description, which make() always writes and which a browser
// only shows. What program it starts does not matter (an install elsewhere,
// a wrapper script given with --bridge). Any other file under one of our
// names belongs to someone else and is neither replaced nor removed.
bool isOurs(const nlohmann::json& manifest);

// The "allowed_origins" members that are strings, in file order; for a
// Gecko manifest, the "allowed_extensions" ones.
std::vector<std::string> allowedOrigins(const nlohmann::json& manifest, Family family = Family::chromium);

}  // namespace velmora::HostManifest
