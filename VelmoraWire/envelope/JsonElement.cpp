#include "VelmoraWire/envelope/JsonElement.h"

#include "VelmoraWire/envelope/ThreadParser.h"

namespace velmora {

std::optional<simdjson::dom::element> parseJson(const Bytes& json) {
  simdjson::dom::element root;
  if (detail::parseOnThisThread(json).get(root)) return std::nullopt;
  return root;
}

void releaseThreadParser() {
  detail::releaseThreadParser();
}

}  // namespace velmora
