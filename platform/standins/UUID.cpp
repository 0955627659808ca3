#include "platform/standins/UUID.h"

#include <uuid/uuid.h>

#include <cstdlib>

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
  // arc4random_buf draws from a per-thread generator without a system call
  // each time; libuuid's generator makes half a dozen, and the relay and the
  // stub make identifiers on every exchange.
  UUID result;
  ::arc4random_buf(result.bytes_.data(), result.bytes_.size());
  result.bytes_[6] = static_cast<std::uint8_t>((result.bytes_[6] & 0x0F) | 0x40);  // version 4
  result.bytes_[8] = static_cast<std::uint8_t>((result.bytes_[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return result;
}

std::string UUID::uuidString() const {
  char text[canonicalLength + 1];
  ::uuid_unparse_upper(bytes_.data(), text);
  return std::string(text, canonicalLength);
}

}  // namespace velmora::platform
