#include "VelmoraWire/JsonWriter.h"

#include <memory>

namespace velmora {
namespace {

// Counts the characters the serializer writes and drops them.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }

  std::size_t count = 0;
};

}  // namespace

std::size_t writtenLength(const nlohmann::json& value) {
  const auto output = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<nlohmann::json> serializer(output, ' ', nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  return output->count;
}

}  // namespace velmora
