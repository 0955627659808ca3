#include "platform/system/ThisProgram.h"

namespace velmora::platform {

const std::expected<std::filesystem::path, std::error_code>& thisProgramPath() {
  static const auto* path = [] {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? new std::expected<std::filesystem::path, std::error_code>(std::unexpected(error))
                 : new std::expected<std::filesystem::path, std::error_code>(std::move(self));
  }();
  return *path;
}

}  // namespace velmora::platform
