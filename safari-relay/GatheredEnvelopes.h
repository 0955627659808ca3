#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

// The envelopes of one Safari exchange in arrival order, then at most one
// closing envelope made by the relay. They lie end to end in one buffer: an
// application that floods the exchange with small envelopes costs little
// more than their bytes, where a string each would cost twice that. Each
// is checked for the JSON writer's form as it arrives, while the exchange
// waits anyway, so the reply made after the deadline only copies them.
//
// Gathering keeps an application envelope unless it is over `maxEnvelope`
// bytes or the envelopes kept so far would pass `maxTotal`; the closing
// envelope is always kept. A plain value, used by one thread.
class GatheredEnvelopes {
 public:
  GatheredEnvelopes(std::size_t maxEnvelope, std::size_t maxTotal) : maxEnvelope_(maxEnvelope), maxTotal_(maxTotal) {}

  // Keeps `envelope` (an application envelope with `header`) within the
  // limits.
  void add(std::string_view envelope, const EnvelopeHeader& header);

  // Ends the list with the relay's own envelope, whatever the limits.
  void close(std::string_view envelope);

  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t index) const;
  // True when envelope `index` is written as the JSON writer writes it
  // (isWrittenForm).
  bool isWrittenForm(std::size_t index) const { return writtenForm_[index]; }

  // True when one of the kept application envelopes is a "config.push".
  bool hasConfigPush() const { return hasConfigPush_; }

  // The envelopes, one string each.
  std::vector<Bytes> toVector() const;

 private:
  void append(std::string_view envelope);
  // Envelope `index`, with the room behind it that the JSON parser reads
  // into.
  PaddedView padded(std::size_t index) const { return PaddedView::inBuffer((*this)[index]); }

  const std::size_t maxEnvelope_;
  const std::size_t maxTotal_;
  Bytes text_;                     // every envelope, end to end, and payloadPadding spare
  std::vector<std::size_t> ends_;  // where each one ends in text_
  std::vector<bool> writtenForm_;  // whether each one is in the writer's form
  bool hasConfigPush_ = false;
  bool closed_ = false;
};

}  // namespace velmora
