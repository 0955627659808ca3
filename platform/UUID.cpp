#include "platform/UUID.h"

#include <uuid/uuid.h>

namespace velmora::platform {
namespace {

// Characters in the canonical text of a UUID.
constexpr std::size_t canonicalLength = 36;

}  // namespace

std::optional<UUID> UUID::parse(std::string_view text) {
  // uuid_parse_range reads exactly the given range, so a longer text or one
  // with an embedded NUL byte cannot pass for its first 36 characters.
  if (text.size() != canonicalLength) return std::nullopt;
  UUID result;
  if (::uuid_parse_range(text.data(), text.data() + text.size(), result.bytes_.data()) != 0) return std::nullopt;
  return result;
}

UUID UUID::random() {
  UUID result;
  ::uuid_generate_random(result.bytes_.data());
  return result;
}

std::string UUID::uuidString() const {
  char text[canonicalLength + 1];
  ::uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, canonicalLength);
}

}  // namespace velmora::platform
