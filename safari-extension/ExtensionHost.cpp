#include "safari-extension/ExtensionHost.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonScan.h"
#include "VelmoraWire/envelope/SafariMessage.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "platform/threads/Clock.h"
#include "platform/threads/Mutex.h"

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
static_assert(SafariMessage::maxReplySize + longestReplyWrapping <= maxFrameSize,
              "a relay reply must fit the host's frame");

// {"message": {"frames": [an error envelope]}, "request": N}
Bytes undeliverableReplyPayload(std::int64_t number) {
  const std::string id = std::string(undeliverableIDPrefix) + std::to_string(number);
  json frames = json::array();
  frames.push_back(
      json::parse(Envelope::errorReply(id, std::nullopt, std::nullopt, ErrorCode::tooLarge, replyTooLargeMessage)));
  json message = json::object();
  message[SafariMessage::Key::frames] = std::move(frames);
  json reply = json::object();
  reply[requestMember] = number;
  reply[messageMember] = std::move(message);
  return reply.dump();
}

// One item, moved in: an initializer list would copy it, message and all.
std::vector<std::any> itemsOf(platform::ExtensionItem item) {
  std::vector<std::any> items;
  items.emplace_back(std::move(item));
  return items;
}

// The input items of a request too large to read into values: checked
// where it lies, its message handed over as the JSON text it is, and its
// profile read only when it is a string.
std::vector<std::any> scannedInputItems(std::string_view payload) {
  std::optional<std::string_view> message;
  std::optional<std::string_view> profile;
  const bool isJson = JsonScan::check(payload, [&](const JsonScan::Member& member) {
    if (!message && JsonScan::nameIs(member.name, messageMember)) message = member.value;
    if (!profile && JsonScan::nameIs(member.name, profileMember)) profile = member.value;
  });
  if (!isJson || JsonScan::firstCharacter(payload) != '{') return {};
  platform::ExtensionItem item;
  platform::UserInfo& userInfo = item.userInfo.emplace();
  if (message) userInfo.emplace(std::string(platform::SFExtensionMessageKey), platform::JsonText{Bytes(*message)});
  if (profile) {
    const std::string key(platform::SFExtensionProfileKey);
    if (JsonScan::firstCharacter(*profile) != '"') {
      userInfo.emplace(key, platform::JsonText{Bytes(*profile)});
    } else if (std::string text = JsonScan::decodeString(*profile); const auto uuid = platform::UUID::parse(text)) {
      userInfo.emplace(key, *uuid);
    } else {
      userInfo.emplace(key, json(std::move(text)));
    }
  }
  return itemsOf(std::move(item));
}

}  // namespace

std::vector<std::any> inputItems(std::string_view payload) {
  if (payload.size() > largestRequestReadAsValues) return scannedInputItems(payload);
  std::optional<json> request = readJson(paddedBytes(payload));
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
  return itemsOf(std::move(item));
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

std::shared_ptr<Host> Host::make(int output, platform::SystemLog log) {
  return std::shared_ptr<Host>(new Host(output, std::move(log)));
}

int Host::run(int input, const BeginRequest& beginRequest) {
  const auto self = shared_from_this();
  FrameDecoder decoder(maxFrameSize);
  std::int64_t lastNumber = 0;
  bool refused = false;
  while (!refused && !outputFailed_ && !stopping_) {
    // Straight into the decoder, as much as the rest of the frame under way:
    // a large request is given its room once rather than copied up through
    // ever larger buffers.
    const std::span<char> room = decoder.roomForRead(UnixSocket::readChunkSize);
    const std::size_t count = UnixSocket::readInto(input, room);
    if (count == 0 || stopping_) break;
    decoder.received(count);
    // Taken where they lie: a request of 64 MiB is not copied out whole.
    const auto drained = decoder.drainInPlace([&](const FrameDecoder::FrameInPlace& frame) {
      const std::int64_t number = ++lastNumber;
      {
        const platform::MutexLock hold(requestsLock_);
        ++running_;
        ++started_;
      }
      beginRequest(std::make_shared<platform::ExtensionContext>(
          inputItems(frame.payload.bytes()),
          [self, number](std::vector<platform::ExtensionItem> items) { self->reply(number, std::move(items)); }));
    });
    if (!drained) {
      log_.info(std::string(requestFrameFailure) + drained.error().description());
      refused = true;
    }
  }
  if (!refused && !stopping_ && decoder.bufferedByteCount() > 0) log_.info(truncatedInput);

  const platform::MutexLock hold(requestsLock_);
  requestsChanged_.wait(requestsLock_, [this]() REQUIRES(requestsLock_) { return running_ == 0; });
  const bool failed = refused || outputFailed_ || replyDropped_;
  return failed ? exitFailure : exitSuccess;
}

std::int64_t Host::stop(std::chrono::milliseconds replyWait, std::chrono::milliseconds writeLimit) {
  stopping_ = true;
  const platform::MutexLock hold(requestsLock_);
  platform::Clock::steady()->waitFor(requestsChanged_, requestsLock_, replyWait,
                                     [this]() REQUIRES(requestsLock_) { return running_ == 0; });
  outputClosed_ = true;
  platform::Clock::steady()->waitFor(requestsChanged_, requestsLock_, writeLimit,
                                     [this]() REQUIRES(requestsLock_) { return !writing_; });
  return started_ - answered_;
}

void Host::reply(std::int64_t number, std::vector<platform::ExtensionItem> items) {
  send(number, std::move(items));
  {
    const platform::MutexLock hold(requestsLock_);
    --running_;
  }
  requestsChanged_.notifyAll();
}

void Host::send(std::int64_t number, std::vector<platform::ExtensionItem> items) {
  if (outputFailed_) return;
  Bytes payload = replyPayload(number, std::move(items));
  auto header = Framing::header(payload.size(), maxFrameSize);
  if (!header) {
    log_.info(std::string(replyPrefix) + std::to_string(number) + std::string(replyNotSent) +
              header.error().description());
    payload = undeliverableReplyPayload(number);
    header = Framing::header(payload.size(), maxFrameSize);
    if (!header) {
      replyDropped_ = true;
      return;
    }
  }
  std::expected<void, UnixSocket::SystemError> written;
  {
    // Header, then the payload where it lies: a reply of tens of megabytes
    // is not copied into a frame. The lock keeps the two together.
    const platform::MutexLock hold(outputWriteLock_);
    if (outputFailed_ || !beginWrite()) return;
    written = UnixSocket::writeAll(output_, std::string_view(header->data(), header->size()));
    if (written) written = UnixSocket::writeAll(output_, payload);
    if (!written) outputFailed_ = true;
    endWrite(written.has_value());
  }
  if (!written) log_.info(std::string(outputFailure) + written.error().description());
}

bool Host::beginWrite() {
  const platform::MutexLock hold(requestsLock_);
  if (outputClosed_) return false;
  writing_ = true;
  return true;
}

void Host::endWrite(bool written) {
  {
    const platform::MutexLock hold(requestsLock_);
    writing_ = false;
    if (written) ++answered_;
  }
  requestsChanged_.notifyAll();
}

int run(int input, int output, const BeginRequest& beginRequest, const platform::SystemLog& log) {
  return Host::make(output, log)->run(input, beginRequest);
}

}  // namespace velmora::ExtensionHost
