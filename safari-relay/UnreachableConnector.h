#pragma once

#include <string>

#include "core/session/AppConnector.h"

namespace velmora {

// A connector for a socket this process can never open: every connect()
// fails at once with `reason`, without touching a socket.
struct UnreachableConnector final : AppConnector {
  explicit UnreachableConnector(std::string reason) : reason(std::move(reason)) {}

  [[nodiscard]] std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const override {
    return std::unexpected(AppUnavailable{reason});
  }

  std::string reason;
};

}  // namespace velmora
