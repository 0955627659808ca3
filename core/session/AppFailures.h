#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/Bytes.h"

// What a relay to the desktop application (the browser bridge and the
// Safari relay alike) logs and answers when the application side fails it.
// The log texts are written here once.
namespace velmora::AppFailures {

using Log = std::function<void(std::string_view line)>;

// The application could not be reached, or a write to it failed, for
// `reason`: logged as "app unavailable: " + reason.
void logUnavailable(const Log& log, std::string_view reason);

// The error reply, identified by `id`, for whoever waits for the answer to
// `request` when the application cannot be reached.
Bytes notRunningReply(std::string_view id, const EnvelopeHeader& request);

// A frame from the application that is no valid envelope, for `error`:
// logged as "rejected app frame: " + why. Returns the error reply the
// application is to get, identified by `id`.
Bytes rejectAppFrame(const Log& log, const EnvelopeError& error, std::string_view id);

}  // namespace velmora::AppFailures
