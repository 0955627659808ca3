#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "VelmoraWire/framing/Bytes.h"
#include "safari-relay/GatheredEnvelopes.h"

// The reply to one script message written as compact JSON text while it is
// made, {"frames":[…],"profileId":…}, exactly as the JSON writer writes that
// value: an exchange flooded with envelopes is never held as a tree of
// values, which costs many times its text.
namespace velmora::ReplyText {

// The envelopes, each read and written back by the JSON writer, and the
// profile identifier when there is one. The text stays within `maxSize`
// bytes: envelopes that would pass it are left out, but room is kept for
// the last one, which closes the exchange (the awaited reply or the relay's
// error). An envelope that is not a JSON object or array is left out.
// `spare` bytes more are reserved behind the text for whoever wraps it.
Bytes write(const GatheredEnvelopes& envelopes, const std::optional<std::string>& profileID, std::size_t maxSize,
            std::size_t spare);

}  // namespace velmora::ReplyText
