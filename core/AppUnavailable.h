#pragma once

#include <string>

namespace velmora {

// Why the desktop application could not be reached; printable as its text.
struct AppUnavailable {
  std::string description;

  friend bool operator==(const AppUnavailable&, const AppUnavailable&) = default;
};

}  // namespace velmora
