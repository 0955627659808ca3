#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/standins/UUID.h"

namespace velmora::platform {

// The user-info keys under which the extension host hands a Safari web
// extension its script's message and the browser profile, and under which
// the reply goes back.
inline constexpr std::string_view SFExtensionMessageKey = "message";
inline constexpr std::string_view SFExtensionProfileKey = "profile";

// A property-list value held as JSON text rather than as a tree of values:
// a reply of tens of megabytes, written once as compact JSON as it is made,
// or a large request's message as it came, which its reader reads only in
// part.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

// A value in an item's user info: a property-list value (any JSON value, or
// one already written as JSON text) or a UUID object. The host gives the
// profile as a UUID when it has one.
using UserInfoValue = std::variant<nlohmann::json, UUID, JsonText>;
using UserInfo = std::map<std::string, UserInfoValue, std::less<>>;

// One item passed between the extension host and an extension. A plain
// value; the user info may be absent altogether.
struct ExtensionItem {
  std::optional<UserInfo> userInfo;
};

}  // namespace velmora::platform
