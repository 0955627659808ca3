#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// A universally unique identifier as the platform hands it over: sixteen
// bytes, compared by value, written in the canonical upper-case form
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). A plain value.
class UUID {
 public:
  // Text of the canonical form: 36 characters, hexadecimal digits in any
  // letter case with hyphens after the 8th, 12th, 16th and 20th. Anything
  // else (braces, a prefix, a NUL byte, one character more) is no UUID.
  static std::optional<UUID> parse(std::string_view text);

  // A fresh version-4 identifier.
  static UUID random();

  // The canonical upper-case text.
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  UUID() = default;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace velmora::platform
