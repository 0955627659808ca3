#pragma once

#include <string>

#include "VelmoraWire/socket/Branding.h"

namespace velmora {

// Why the desktop application could not be reached; printable as its text.
struct AppUnavailable {
  std::string reason;

  std::string description() const { return reason; }
  friend bool operator==(const AppUnavailable&, const AppUnavailable&) = default;

  // What the extension is told when the application cannot be reached.
  static inline const std::string notRunningMessage = std::string(Branding::productName) + " is not running";
};

}  // namespace velmora
