#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "VelmoraWire/Bytes.h"
#include "platform/ExtensionContext.h"
#include "platform/SystemLog.h"

namespace velmora {

// The extension host on Linux: plays Safari's part for VelmoraSafari over a
// pair of descriptors with the browser stream's framing (4-byte
// little-endian length, then the payload).
//
// Each frame in is one request: a JSON object with an optional "message"
// (any value) and an optional "profile" (a UUID when it is a string that
// reads as one, in any letter case; otherwise handed over as it is). The
// host numbers requests 1, 2, 3… in arrival order, gives each an extension
// context with one item holding those two under SFExtensionMessageKey and
// SFExtensionProfileKey (a frame that is no JSON object gets a context
// without items), and hands it to the extension. Each completed request
// becomes one frame out, {"request": N, "message": the value under
// SFExtensionMessageKey of the first returned item}, in completion order.
// A reply too large for a frame is logged ("reply to request N not sent:
// …") and the request is answered with {"frames": [a too_large error
// envelope, id "h-N"]} instead: every request gets exactly one frame.
namespace ExtensionHost {

using BeginRequest = std::function<void(std::shared_ptr<platform::ExtensionContext>)>;

// Safari's own messages are not bound by the browser stream's limit.
inline constexpr std::int64_t maxFrameSize = 67108864;

// How run() ended.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;

// The input items of the request in `payload`.
std::vector<std::any> inputItems(const Bytes& payload);

// The reply payload for request `number` completed with `items`.
Bytes replyPayload(std::int64_t number, std::vector<platform::ExtensionItem> items);

// Reads requests from `input` until it ends, waits for every request still
// running and returns exitSuccess once all are answered on `output`.
// Returns exitFailure, once the running requests are done, when a request
// frame breaks maxFrameSize (nothing after it is read) or a reply cannot be
// written (nothing is read or written after that). Problems go to `log`.
// `beginRequest` may complete its contexts on any thread.
int run(int input, int output, const BeginRequest& beginRequest, const platform::SystemLog& log);

}  // namespace ExtensionHost
}  // namespace velmora
