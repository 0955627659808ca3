#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"

// Where the desktop application's socket lies, agreed without talking by the
// application and its clients: an override from the environment, else the
// application group's container (with a valid team identifier) or the
// application-support directory under the user's home, else, when that path
// is too long for a socket address, a short fallback directory.
namespace velmora::SocketLocation {

inline constexpr std::string_view environmentKey = "VELMORA_SOCKET_PATH";

// The longest socket path in UTF-8 bytes (the address's path field holds
// 104 bytes, the last one the terminating zero).
inline constexpr std::size_t maxPathBytes = 103;

enum class Source { override, primary, fallback };

struct Resolved {
  std::string path;
  Source source = Source::primary;

  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The socket path from the team identifier of `environment` and
// `infoDictionary` (which may be null), `home`, and a fallback directory
// (defaultFallbackDirectory() when none is given).
Resolved resolve(const platform::Environment& environment, const platform::InfoDictionary* infoDictionary,
                 std::string_view home, const std::optional<std::string>& fallbackDirectory);

// The value of "VELMORA_SOCKET_PATH" when it is set and not empty.
std::optional<std::string> overridePath(const platform::Environment& environment);

// The override when "VELMORA_SOCKET_PATH" is set and not empty (taken as it
// is); else primaryDirectory/vm.sock when it fits; else the fallback's.
Resolved resolve(const platform::Environment& environment, std::string_view primaryDirectory,
                 const std::optional<std::string>& fallbackDirectory);

// home/Library/Group Containers/<team>.app.velmora for a valid team
// identifier, else home/Library/Application Support/Velmora.
std::string primaryDirectory(const std::optional<std::string>& teamID, std::string_view home);

// The account's home directory from the user database, else the file
// manager's home directory.
std::string userHomeDirectory();

// True when `path` has at most maxPathBytes bytes.
bool fits(std::string_view path);

// The per-user temporary directory / "velmora", or
// /tmp/velmora-<uid>/velmora when the system has none.
std::string defaultFallbackDirectory();

// Creates the socket's directory and its missing parents, each with mode
// 0700. An existing directory is no error and keeps its mode. The failure
// text names the directory and the system's reason.
[[nodiscard]] std::expected<void, std::string> prepareDirectory(std::string_view socketPath);

}  // namespace velmora::SocketLocation
