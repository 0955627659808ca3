#include "safari-relay/GatheredEnvelopes.h"

#include "VelmoraWire/envelope/EnvelopeKind.h"
#include "VelmoraWire/envelope/JsonWriter.h"
#include "platform/system/Check.h"

namespace velmora {

void GatheredEnvelopes::add(std::string_view envelope, const EnvelopeHeader& header) {
  platform::check(!closed_, "GatheredEnvelopes: nothing is gathered after the closing envelope");
  // Larger envelopes could not reach the script; the total bounds what one
  // exchange holds however long the application keeps sending.
  if (envelope.size() > maxEnvelope_) return;
  if (envelope.size() > maxTotal_ - text_.size()) return;
  append(envelope);
  if (header.kind == EnvelopeKind::configPush) hasConfigPush_ = true;
}

void GatheredEnvelopes::close(std::string_view envelope) {
  platform::check(!closed_, "GatheredEnvelopes: one closing envelope at most");
  closed_ = true;
  append(envelope);
}

std::string_view GatheredEnvelopes::operator[](std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(begin, ends_[index] - begin);
}

std::vector<Bytes> GatheredEnvelopes::toVector() const {
  std::vector<Bytes> envelopes;
  envelopes.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) envelopes.emplace_back((*this)[i]);
  return envelopes;
}

void GatheredEnvelopes::append(std::string_view envelope) {
  if (text_.capacity() - text_.size() < envelope.size() + payloadPadding) {
    text_.reserve(text_.size() + envelope.size() + payloadPadding);
  }
  text_.append(envelope);
  ends_.push_back(text_.size());
  writtenForm_.push_back(velmora::isWrittenForm(padded(size() - 1)));
}

}  // namespace velmora
