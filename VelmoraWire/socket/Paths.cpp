#include "VelmoraWire/socket/Paths.h"

namespace velmora {
namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string appendPath(std::string_view directory, std::string_view relative) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  std::string result(withoutTrailingSlashes(directory));
  result += '/';
  result += withoutTrailingSlashes(relative);
  return result;
}

}  // namespace velmora
