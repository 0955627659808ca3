#include "safari-extension/ExtensionHost.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "VelmoraWire/Envelope.h"
#include "VelmoraWire/FrameDecoder.h"
#include "VelmoraWire/Framing.h"
#include "VelmoraWire/JsonReader.h"
#include "VelmoraWire/UnixSocket.h"
#include "platform/Mutex.h"
#include "safari-relay/SafariRelay.h"

namespace velmora::ExtensionHost {
namespace {

using nlohmann::json;

// Members of the host's request and reply frames.
constexpr std::string_view messageMember = "message";
constexpr std::string_view profileMember = "profile";
constexpr std::string_view requestMember = "request";

constexpr std::string_view requestFrameFailure = "request frame refused: ";
constexpr std::string_view truncatedInput = "input ended inside a request frame";
constexpr std::string_view replyNotSent = " not sent: ";
constexpr std::string_view replyPrefix = "reply to request ";
constexpr std::string_view outputFailure = "cannot write replies: ";

// The answer to a request whose reply does not fit a frame: an error
// envelope in the reply's "frames", so no request goes unanswered.
constexpr std::string_view undeliverableIDPrefix = "h-";
constexpr std::string_view replyTooLargeMessage = "the reply is too large for the extension host";

// The host's wrapping of a relay reply, at its longest: {"message":…,"request":N}.
constexpr std::size_t longestReplyWrapping = std::string_view(R"({"message":,"request":-9223372036854775808})").size();
static_assert(SafariRelay::maxReplySize + longestReplyWrapping <= maxFrameSize,
              "a relay reply must fit the host's frame");

// {"message": {"frames": [an error envelope]}, "request": N}
Bytes undeliverableReplyPayload(std::int64_t number) {
  const std::string id = std::string(undeliverableIDPrefix) + std::to_string(number);
  json frames = json::array();
  frames.push_back(
      json::parse(Envelope::errorReply(id, std::nullopt, std::nullopt, ErrorCode::tooLarge, replyTooLargeMessage)));
  json message = json::object();
  message[SafariRelay::Key::frames] = std::move(frames);
  json reply = json::object();
  reply[requestMember] = number;
  reply[messageMember] = std::move(message);
  return reply.dump();
}

// What the requests of one run share with their completions, which may come
// on any thread and, in a misbehaving extension, after run() has returned.
struct Session {
  Session(int output, platform::SystemLog log) : output(output), log(std::move(log)) {}

  const int output;
  const platform::SystemLog log;

  platform::Mutex outputWriteLock;  // held across one reply frame's write
  std::atomic<bool> outputFailed = false;
  std::atomic<bool> replyDropped = false;

  platform::Mutex requestsLock;
  platform::ConditionVariable requestsChanged;
  std::int64_t running GUARDED_BY(requestsLock) = 0;

  void reply(std::int64_t number, std::vector<platform::ExtensionItem> items) {
    send(number, std::move(items));
    {
      const platform::MutexLock hold(requestsLock);
      --running;
    }
    requestsChanged.notifyAll();
  }

  void send(std::int64_t number, std::vector<platform::ExtensionItem> items) {
    if (outputFailed) return;
    Bytes payload = replyPayload(number, std::move(items));
    auto header = Framing::header(payload.size(), maxFrameSize);
    if (!header) {
      log.info(std::string(replyPrefix) + std::to_string(number) + std::string(replyNotSent) +
               header.error().description());
      payload = undeliverableReplyPayload(number);
      header = Framing::header(payload.size(), maxFrameSize);
      if (!header) {
        replyDropped = true;
        return;
      }
    }
    std::expected<void, UnixSocket::Failure> written;
    {
      // Header, then the payload where it lies: a reply of tens of megabytes
      // is not copied into a frame. The lock keeps the two together.
      const platform::MutexLock hold(outputWriteLock);
      if (outputFailed) return;
      written = UnixSocket::writeAll(output, std::string_view(header->data(), header->size()));
      if (written) written = UnixSocket::writeAll(output, payload);
      if (!written) outputFailed = true;
    }
    if (!written) log.info(std::string(outputFailure) + written.error().description());
  }
};

}  // namespace

std::vector<std::any> inputItems(const Bytes& payload) {
  std::optional<json> request = readJson(payload);
  if (!request || !request->is_object()) return {};
  platform::ExtensionItem item;
  platform::UserInfo& userInfo = item.userInfo.emplace();
  if (const auto message = request->find(messageMember); message != request->end()) {
    userInfo.emplace(std::string(platform::SFExtensionMessageKey), std::move(*message));
  }
  if (const auto profile = request->find(profileMember); profile != request->end()) {
    std::optional<platform::UUID> uuid;
    if (profile->is_string()) uuid = platform::UUID::parse(profile->get_ref<const std::string&>());
    if (uuid) {
      userInfo.emplace(std::string(platform::SFExtensionProfileKey), *uuid);
    } else {
      userInfo.emplace(std::string(platform::SFExtensionProfileKey), std::move(*profile));
    }
  }
  return {std::any(std::move(item))};
}

Bytes replyPayload(std::int64_t number, std::vector<platform::ExtensionItem> items) {
  json message;
  if (!items.empty() && items.front().userInfo) {
    platform::UserInfo& userInfo = *items.front().userInfo;
    if (const auto found = userInfo.find(platform::SFExtensionMessageKey); found != userInfo.end()) {
      // Moved, not copied: a reply may hold tens of megabytes.
      if (auto* text = std::get_if<platform::JsonText>(&found->second)) {
        // Wrapped where it lies, members in the writer's order, as dump()
        // below writes the same reply held as a value.
        Bytes payload = std::move(text->text);
        payload.insert(0, R"({")" + std::string(messageMember) + R"(":)");
        payload += R"(,")" + std::string(requestMember) + R"(":)" + std::to_string(number) + "}";
        return payload;
      }
      if (auto* value = std::get_if<json>(&found->second)) {
        message = std::move(*value);
      } else {
        message = std::get<platform::UUID>(found->second).uuidString();
      }
    }
  }
  json reply = json::object();
  reply[requestMember] = number;
  reply[messageMember] = std::move(message);
  // Replacing what is not UTF-8 keeps dump() from throwing; values read by
  // readJson are UTF-8 already.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

int run(int input, int output, const BeginRequest& beginRequest, const platform::SystemLog& log) {
  const auto session = std::make_shared<Session>(output, log);
  FrameDecoder decoder(maxFrameSize);
  std::int64_t lastNumber = 0;
  bool refused = false;
  while (!refused && !session->outputFailed) {
    const auto chunk = UnixSocket::read(input, UnixSocket::readChunkSize);
    if (!chunk) break;
    decoder.append(*chunk);
    const auto drained = decoder.drain([&](const Bytes& payload) {
      const std::int64_t number = ++lastNumber;
      {
        const platform::MutexLock hold(session->requestsLock);
        ++session->running;
      }
      beginRequest(std::make_shared<platform::ExtensionContext>(
          inputItems(payload),
          [session, number](std::vector<platform::ExtensionItem> items) { session->reply(number, std::move(items)); }));
    });
    if (!drained) {
      log.info(std::string(requestFrameFailure) + drained.error().description());
      refused = true;
    }
  }
  if (!refused && decoder.bufferedByteCount() > 0) log.info(truncatedInput);

  const platform::MutexLock hold(session->requestsLock);
  session->requestsChanged.wait(session->requestsLock,
                                [&session]() REQUIRES(session->requestsLock) { return session->running == 0; });
  const bool failed = refused || session->outputFailed || session->replyDropped;
  return failed ? exitFailure : exitSuccess;
}

}  // namespace velmora::ExtensionHost
