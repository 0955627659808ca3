#pragma once

namespace velmora {

// Asks the platform to start the desktop application. launch() returns at
// once, without waiting for the application and without reporting failure.
class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  virtual void launch() const = 0;
};

}  // namespace velmora
