#include "native-messaging/HostOutput.h"

#include <cstdio>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/Framing.h"

namespace velmora {
namespace {

// The header and the first bytes of the payload.
constexpr std::size_t keptBytes = Framing::headerSize + HostOutput::shownBytes;

std::int64_t lengthIn(std::string_view header) {
  std::int64_t length = 0;
  for (int i = Framing::headerSize - 1; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(header[i]);
  return length;
}

// Printable ASCII as it is, everything else as an escape, so the line shows
// what a stray print wrote.
std::string escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      text += hex;
    }
  }
  return text;
}

}  // namespace

std::string HostOutput::BadFrame::description() const {
  std::string text = "bad frame from the host: its first bytes \"" + escaped(firstBytes) + "\"";
  if (firstBytes.size() < static_cast<std::size_t>(Framing::headerSize)) {
    return text + " ended its output before a length was complete";
  }
  text += " read as a length of " + std::to_string(length) + " bytes";
  switch (why) {
    case Why::tooLong: return text + ", more than a browser takes";
    case Why::notJson: return text + ", and those bytes are not JSON";
    case Why::incomplete:
      return text + ", but only " + std::to_string(received) + " arrived before the host's output ended";
  }
  return text;
}

void HostOutput::append(std::string_view bytes) {
  decoder_.append(bytes);
  if (front_.size() < keptBytes) front_.append(bytes.substr(0, keptBytes - front_.size()));
  lastChunk_.assign(bytes);
}

std::expected<std::optional<Bytes>, HostOutput::BadFrame> HostOutput::next() {
  if (failed_) return std::unexpected(*failed_);
  const Bytes start = front_;
  auto frame = decoder_.next();
  if (!frame) {
    failed_ =
        BadFrame{start, frame.error().size, decoder_.bufferedByteCount() - Framing::headerSize, BadFrame::Why::tooLong};
    return std::unexpected(*failed_);
  }
  if (!*frame) return std::nullopt;
  const auto left = static_cast<std::size_t>(decoder_.bufferedByteCount());
  front_ = lastChunk_.substr(lastChunk_.size() - left, keptBytes);
  if (!readJson(paddedBytes(**frame))) {
    const auto length = static_cast<std::int64_t>((*frame)->size());
    failed_ = BadFrame{start, length, length, BadFrame::Why::notJson};
    return std::unexpected(*failed_);
  }
  return std::move(*frame);
}

std::optional<HostOutput::BadFrame> HostOutput::unfinished() const {
  if (failed_) return failed_;
  const std::int64_t buffered = decoder_.bufferedByteCount();
  if (buffered == 0) return std::nullopt;
  if (front_.size() < static_cast<std::size_t>(Framing::headerSize)) {
    return BadFrame{front_, 0, 0, BadFrame::Why::incomplete};
  }
  return BadFrame{front_, lengthIn(front_), buffered - Framing::headerSize, BadFrame::Why::incomplete};
}

}  // namespace velmora
