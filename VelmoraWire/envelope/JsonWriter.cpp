#include "VelmoraWire/envelope/JsonWriter.h"

#include <memory>
#include <optional>
#include <string_view>

#include "VelmoraWire/envelope/ThreadParser.h"

namespace velmora {
namespace {

// Counts the characters the serializer writes and drops them.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }

  std::size_t count = 0;
};

using detail::as;
using simdjson::dom::element;
using simdjson::dom::element_type;

std::size_t decimalLength(std::uint64_t magnitude) {
  std::size_t digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  return digits;
}

// The length of `text` as a string the writer writes; nothing when it
// holds a character the writer escapes as \u00XX, which a text may write
// in upper-case hexadecimal at the same length.
std::optional<std::size_t> writtenStringLength(std::string_view text) {
  std::size_t length = 2;
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t': length += 2; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        ++length;
    }
  }
  return length;
}

// The length the writer gives `value`; nothing when `value` is not in its
// form whatever the text (members out of order or twice, a fraction, a
// character escaped as \u00XX). Recursion is bounded by the parser's depth
// limit.
std::optional<std::size_t> writtenFormLength(const element& value) {
  switch (value.type()) {
    case element_type::OBJECT: {
      std::size_t length = 2;
      std::optional<std::string_view> previous;
      for (const auto field : as<simdjson::dom::object>(value)) {
        if (previous && !(*previous < field.key)) return std::nullopt;
        previous = field.key;
        const auto key = writtenStringLength(field.key);
        const auto member = writtenFormLength(field.value);
        if (!key || !member) return std::nullopt;
        length += *key + 1 + *member + (length > 2 ? 1 : 0);
      }
      return length;
    }
    case element_type::ARRAY: {
      std::size_t length = 2;
      for (const auto item : as<simdjson::dom::array>(value)) {
        const auto written = writtenFormLength(item);
        if (!written) return std::nullopt;
        length += *written + (length > 2 ? 1 : 0);
      }
      return length;
    }
    case element_type::STRING: return writtenStringLength(as<std::string_view>(value));
    case element_type::INT64: {
      const auto number = as<std::int64_t>(value);
      return number < 0 ? 1 + decimalLength(0 - static_cast<std::uint64_t>(number))
                        : decimalLength(static_cast<std::uint64_t>(number));
    }
    case element_type::UINT64: return decimalLength(as<std::uint64_t>(value));
    case element_type::DOUBLE: return std::nullopt;
    case element_type::BOOL: return as<bool>(value) ? 4 : 5;
    case element_type::NULL_VALUE: return 4;
  }
  return std::nullopt;
}

}  // namespace

std::size_t writtenLength(const nlohmann::json& value) {
  const auto output = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<nlohmann::json> serializer(output, ' ', nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  return output->count;
}

void appendWritten(const nlohmann::json& value, std::string& text) {
  nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char>(text), ' ',
                                                          nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

bool isWrittenForm(PaddedView json) {
  const auto parsed = detail::parseOnThisThread(json);
  if (parsed.error()) return false;
  // No token of a text is shorter than the writer writes it, and blanks
  // only add: a text of the written length is the written text.
  const auto length = writtenFormLength(as<element>(parsed));
  return length && *length == json.bytes().size();
}

std::string jsonQuoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmora
