#include "VelmoraWire/envelope/JsonReader.h"

#include "VelmoraWire/envelope/ThreadParser.h"

namespace velmora {
namespace {

using detail::as;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Recursion is bounded by the parser's depth limit.
nlohmann::json toValue(const element& value) {
  switch (value.type()) {
    case element_type::OBJECT: {
      auto object = nlohmann::json::object();
      for (const auto field : as<simdjson::dom::object>(value)) {
        // emplace keeps an existing member: the first occurrence wins.
        object.emplace(std::string(field.key), toValue(field.value));
      }
      return object;
    }
    case element_type::ARRAY: {
      auto array = nlohmann::json::array();
      for (const auto item : as<simdjson::dom::array>(value)) array.push_back(toValue(item));
      return array;
    }
    case element_type::STRING: return std::string(as<std::string_view>(value));
    case element_type::INT64: return as<std::int64_t>(value);
    case element_type::UINT64: return as<std::uint64_t>(value);
    case element_type::DOUBLE: return as<double>(value);
    case element_type::BOOL: return as<bool>(value);
    case element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<nlohmann::json> readJson(const Bytes& json) {
  const auto parsed = detail::parseOnThisThread(json);
  if (parsed.error()) return std::nullopt;
  return toValue(as<element>(parsed));
}

}  // namespace velmora
