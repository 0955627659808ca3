#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/framing/Framing.h"
#include "platform/standins/ExtensionContext.h"
#include "platform/standins/SystemLog.h"
#include "platform/threads/Mutex.h"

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
inline constexpr std::int64_t maxFrameSize = Framing::maxSafariHostMessageSize;

// How run() ended.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;

// Requests up to this size are read into values; a larger one is checked
// where it lies and its message handed over as the JSON text it is, which
// the extension reads only in part: read into values, a 60 MiB array of
// small numbers takes gigabytes.
inline constexpr std::size_t largestRequestReadAsValues = 1048576;

// The input items of the request in `payload`.
std::vector<std::any> inputItems(std::string_view payload);

// The reply payload for request `number` completed with `items`.
Bytes replyPayload(std::int64_t number, std::vector<platform::ExtensionItem> items);

// One run of the host: reads requests from `input` until it ends and
// answers them on `output`. Made by make(), shared with the threads that
// complete its requests (on any thread, even after run() has returned) and
// with one that may stop it; run() is called once.
class Host : public std::enable_shared_from_this<Host> {
 public:
  static std::shared_ptr<Host> make(int output, platform::SystemLog log);

  // Reads requests until the input ends, waits for every request still
  // running and returns exitSuccess once all are answered. Returns
  // exitFailure, once the running requests are done, when a request frame
  // breaks maxFrameSize (nothing after it is read) or a reply cannot be
  // written (nothing is read or written after that). Problems go to the log.
  int run(int input, const BeginRequest& beginRequest);

  // Ends the run early, from another thread (a stop signal): no request is
  // taken from now on, the replies of those running are written as they
  // complete for up to `replyWait`, and then no reply starts but the one
  // being written, which gets up to `writeLimit` to go out whole. How many
  // requests were left unanswered.
  std::int64_t stop(std::chrono::milliseconds replyWait, std::chrono::milliseconds writeLimit);

 private:
  Host(int output, platform::SystemLog log) : output_(output), log_(std::move(log)) {}
  void reply(std::int64_t number, std::vector<platform::ExtensionItem> items);
  void send(std::int64_t number, std::vector<platform::ExtensionItem> items);
  // Under outputWriteLock_: takes the output for one reply, unless it is closed.
  bool beginWrite();
  void endWrite(bool written);

  const int output_;
  const platform::SystemLog log_;

  platform::Mutex outputWriteLock_;  // held across one reply frame's write
  std::atomic<bool> outputFailed_ = false;
  std::atomic<bool> replyDropped_ = false;
  std::atomic<bool> stopping_ = false;  // no request is taken any more

  platform::Mutex requestsLock_;
  platform::ConditionVariable requestsChanged_;
  std::int64_t running_ GUARDED_BY(requestsLock_) = 0;
  std::int64_t started_ GUARDED_BY(requestsLock_) = 0;
  std::int64_t answered_ GUARDED_BY(requestsLock_) = 0;
  bool outputClosed_ GUARDED_BY(requestsLock_) = false;  // stop() lets no reply start
  bool writing_ GUARDED_BY(requestsLock_) = false;       // a reply frame is being written
};

// A run of a Host made for `output` and `log`, for callers that never stop one.
int run(int input, int output, const BeginRequest& beginRequest, const platform::SystemLog& log);

}  // namespace ExtensionHost
}  // namespace velmora
