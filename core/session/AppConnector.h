#pragma once

#include <expected>
#include <memory>

#include "core/session/AppChannel.h"
#include "core/session/AppUnavailable.h"

namespace velmora {

// Opens connections to the desktop application. connect() may block for
// several seconds (it may start the application and wait for it).
class AppConnector {
 public:
  virtual ~AppConnector() = default;
  [[nodiscard]] virtual std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const = 0;
};

}  // namespace velmora
