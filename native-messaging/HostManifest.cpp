#include "native-messaging/HostManifest.h"

#include <algorithm>

#include "VelmoraWire/envelope/JsonWriter.h"
#include "VelmoraWire/envelope/Unicode.h"
#include "VelmoraWire/socket/Branding.h"

namespace velmora::HostManifest {
namespace {

using nlohmann::json;

constexpr std::string_view originScheme = "chrome-extension://";
constexpr std::size_t extensionIDLength = 32;
// The longest add-on id the add-on store takes.
constexpr std::size_t maxAddonIDLength = 80;
// The only way a browser talks to a host on Linux.
constexpr std::string_view stdioType = "stdio";

// The extension identifier an allowed origin names, or empty when the
// origin is not exactly "chrome-extension://<id>/".
std::string_view originExtensionID(std::string_view origin) {
  if (!origin.starts_with(originScheme) || !origin.ends_with('/')) return {};
  const std::string_view id = origin.substr(originScheme.size(), origin.size() - originScheme.size() - 1);
  return isValidExtensionID(id) ? id : std::string_view();
}

bool isAddonIDCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "{8-4-4-4-12 hexadecimal digits}".
bool isBracedGUID(std::string_view id) {
  constexpr std::string_view shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (shape[i] == 'x' ? !isHexDigit(id[i]) : id[i] != shape[i]) return false;
  }
  return true;
}

// The member that lists the allowed extensions in a manifest of `family`.
std::string_view allowedMember(Family family) {
  return family == Family::gecko ? "allowed_extensions" : "allowed_origins";
}

const json* member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::array<std::string_view, 2> ourHostNames() {
  return {Branding::hostID, Branding::legacyHostID};
}

std::string description() {
  return std::string(Branding::productName) + " browser bridge";
}

std::string fileName(std::string_view name) {
  return std::string(name) + ".json";
}

bool isValidName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(
      name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'; });
}

bool isValidExtensionID(std::string_view id) {
  return id.size() == extensionIDLength && std::ranges::all_of(id, [](char c) { return c >= 'a' && c <= 'p'; });
}

bool isValidAddonID(std::string_view id) {
  if (id.size() > maxAddonIDLength) return false;
  if (isBracedGUID(id)) return true;
  const auto at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  return std::ranges::all_of(id.substr(0, at), isAddonIDCharacter) &&
         std::ranges::all_of(id.substr(at + 1), isAddonIDCharacter);
}

bool isValidIdentifier(Family family, std::string_view id) {
  return family == Family::gecko ? isValidAddonID(id) : isValidExtensionID(id);
}

std::string_view identifierForm(Family family) {
  return family == Family::gecko ? "an add-on id (name@domain or {GUID})" : "an extension id (32 letters a to p)";
}

std::string allowedOrigin(std::string_view extensionID) {
  return std::string(originScheme) + std::string(extensionID) + "/";
}

std::expected<json, std::string> make(std::string_view name, std::string_view programPath,
                                      std::span<const std::string_view> extensionIDs, Family family) {
  if (!isValidName(name)) return std::unexpected("invalid host name " + jsonQuoted(name));
  if (!programPath.starts_with('/'))
    return std::unexpected("the program path " + jsonQuoted(programPath) + " is not absolute");
  if (!Unicode::isWellFormed(programPath))
    return std::unexpected("the program path " + jsonQuoted(programPath) + " is not UTF-8");
  json allowed = json::array();
  for (std::string_view id : extensionIDs) {
    if (!isValidIdentifier(family, id)) return std::unexpected("invalid extension identifier " + jsonQuoted(id));
    allowed.push_back(family == Family::gecko ? std::string(id) : allowedOrigin(id));
  }
  return json{
      {"name", name},
      {"description", description()},
      {"path", programPath},
      {"type", stdioType},
      {allowedMember(family), std::move(allowed)},
  };
}

std::string text(const json& manifest) {
  return manifest.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::vector<std::string> problems(const json& manifest, std::string_view expectedName,
                                  std::span<const std::string_view> requiredExtensionIDs, Family family) {
  if (!manifest.is_object()) return {"it is not a JSON object"};
  std::vector<std::string> found;

  const json* name = member(manifest, "name");
  if (name == nullptr || !name->is_string()) {
    found.push_back("\"name\" is missing or not a string");
  } else if (!isValidName(name->get_ref<const std::string&>())) {
    found.push_back("\"name\" " + jsonQuoted(name->get_ref<const std::string&>()) + " is not a valid host name");
  } else if (name->get_ref<const std::string&>() != expectedName) {
    found.push_back("\"name\" is " + jsonQuoted(name->get_ref<const std::string&>()) + ", not " +
                    jsonQuoted(expectedName));
  }

  const json* description = member(manifest, "description");
  if (description == nullptr || !description->is_string() || description->get_ref<const std::string&>().empty()) {
    found.push_back("\"description\" is missing or empty");
  }

  const json* type = member(manifest, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != stdioType) {
    found.push_back("\"type\" is not \"stdio\"");
  }

  const json* path = member(manifest, "path");
  if (path == nullptr || !path->is_string()) {
    found.push_back("\"path\" is missing or not a string");
  } else if (!path->get_ref<const std::string&>().starts_with('/')) {
    found.push_back("\"path\" " + jsonQuoted(path->get_ref<const std::string&>()) + " is not absolute");
  }

  const std::string_view listName = allowedMember(family);
  const json* list = member(manifest, listName);
  std::vector<std::string_view> allowed;
  if (list == nullptr || !list->is_array()) {
    found.push_back("\"" + std::string(listName) + "\" is missing or not a list");
  } else {
    for (const json& entry : *list) {
      const std::string_view text = entry.is_string() ? entry.get_ref<const std::string&>() : std::string_view();
      const std::string_view id =
          family == Family::gecko ? (isValidAddonID(text) ? text : std::string_view()) : originExtensionID(text);
      if (!id.empty()) {
        allowed.push_back(id);
      } else if (family == Family::gecko) {
        found.push_back("allowed extension " + entry.dump(-1, ' ', false, json::error_handler_t::replace) + " is not " +
                        std::string(identifierForm(family)));
      } else {
        found.push_back("allowed origin " + entry.dump(-1, ' ', false, json::error_handler_t::replace) +
                        " is not \"chrome-extension://<extension id>/\"");
      }
    }
    for (std::string_view id : requiredExtensionIDs) {
      if (std::ranges::find(allowed, id) != allowed.end()) continue;
      found.push_back(family == Family::gecko ? "it does not allow the add-on " + jsonQuoted(id)
                                              : "it does not allow the extension " + jsonQuoted(allowedOrigin(id)));
    }
  }
  return found;
}

std::string programPath(const json& manifest) {
  if (!manifest.is_object()) return {};
  const json* path = member(manifest, "path");
  return path != nullptr && path->is_string() ? path->get<std::string>() : std::string();
}

bool isOurs(const json& manifest) {
  if (!manifest.is_object()) return false;
  const json* name = member(manifest, "name");
  const json* text = member(manifest, "description");
  if (name == nullptr || !name->is_string() || text == nullptr || !text->is_string()) return false;
  const auto names = ourHostNames();
  return std::ranges::find(names, name->get_ref<const std::string&>()) != names.end() &&
         text->get_ref<const std::string&>() == description();
}

std::vector<std::string> allowedOrigins(const json& manifest, Family family) {
  std::vector<std::string> result;
  const json* origins = manifest.is_object() ? member(manifest, allowedMember(family)) : nullptr;
  if (origins == nullptr || !origins->is_array()) return result;
  for (const json& origin : *origins) {
    if (origin.is_string()) result.push_back(origin.get<std::string>());
  }
  return result;
}

}  // namespace velmora::HostManifest
