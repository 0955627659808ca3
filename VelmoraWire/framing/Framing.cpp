#include "VelmoraWire/framing/Framing.h"

#include "platform/system/Check.h"
#include "platform/system/Propagate.h"

namespace velmora::Framing {

std::string Error::description() const {
  return "message of " + std::to_string(size) + " bytes is too large";
}

std::expected<Bytes, Error> encode(std::string_view payload, std::int64_t maxSize) {
  Bytes frame;
  VELMORA_RETURN_IF_ERROR(appendFrame(frame, payload, maxSize));
  return frame;
}

std::expected<std::array<char, headerSize>, Error> header(std::size_t payloadSize, std::int64_t maxSize) {
  platform::check(maxSize <= 0xFFFFFFFFLL, "a frame's length fits its 32-bit header");
  const auto size = static_cast<std::int64_t>(payloadSize);
  if (size > maxSize) return std::unexpected(Error::messageTooLarge(size));
  const auto length = static_cast<std::uint32_t>(size);
  return std::array<char, headerSize>{static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                                      static_cast<char>((length >> 16) & 0xFF),
                                      static_cast<char>((length >> 24) & 0xFF)};
}

std::expected<void, Error> appendFrame(Bytes& frames, std::string_view payload, std::int64_t maxSize) {
  VELMORA_ASSIGN_OR_RETURN(const auto prefix, header(payload.size(), maxSize));
  frames.reserve(frames.size() + headerSize + payload.size());
  frames.append(prefix.data(), prefix.size());
  frames.append(payload);
  return {};
}

}  // namespace velmora::Framing
