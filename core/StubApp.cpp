#include "core/StubApp.h"


#include <cstddef>
#include <utility>

#include "VelmoraWire/Envelope.h"
#include "VelmoraWire/EnvelopeKind.h"
#include "VelmoraWire/FrameDecoder.h"
#include "VelmoraWire/Framing.h"
#include "VelmoraWire/JsonReader.h"
#include "VelmoraWire/UnixSocket.h"
#include "platform/UUID.h"

namespace velmora {
namespace {

using nlohmann::json;

namespace Kind = EnvelopeKind;

constexpr std::string_view replyIDPrefix = "a-";
constexpr std::string_view jobIDPrefix = "J-";
constexpr std::string_view stubVersion = "0.0.0-stub";
constexpr std::string_view unknownKindMessage = "unknown kind ";
constexpr std::string_view errorVerdictMessage = "stub error";

constexpr std::string_view incomingPrefix = "<- ";
constexpr std::string_view outgoingPrefix = "-> ";
constexpr std::string_view connectionErrorPrefix = "connection error: ";
constexpr std::string_view redactedValue = "[redacted]";

// `object`'s member `name`, or null when `object` is not an object or lacks it.
const json& member(const json& object, std::string_view name) {
  static const json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(name);
  return found == object.end() ? absent : *found;
}

// A number that validation already found to be an integer below 1e15, so the
// double holds it exactly.
std::int64_t integerValue(const json& number) {
  if (number.is_number_integer()) return number.get<std::int64_t>();
  if (number.is_number_float()) return static_cast<std::int64_t>(number.get<double>());
  return 0;
}

json welcomeBody() {
  return {
      {"app",
       {{"version", stubVersion},
        {"protocolMin", ProtocolVersion::current},
        {"protocolMax", ProtocolVersion::current}}},
      {"instance", platform::UUID::random().uuidString()},
  };
}

// The acknowledgement of one "grab.batch" envelope. Each envelope of a
// chunked batch stands alone: "accepted" counts the last envelope's items.
json batchAckBody(const json& envelope) {
  const json& body = member(envelope, "body");
  const json& items = member(body, "items");
  const json& batchID = member(body, "batchId");
  const json& chunk = member(envelope, "chunk");
  std::int64_t seq = 0;
  std::int64_t total = 1;
  if (chunk.is_object()) {
    seq = integerValue(member(chunk, "seq"));
    total = integerValue(member(chunk, "total"));
  }
  const bool complete = seq + 1 == total;
  json ack = {
      {"ref", batchID.is_string() ? batchID : json(std::string())},
      {"seq", seq},
      {"received", seq + 1},
      {"total", total},
      {"complete", complete},
  };
  if (complete) ack["accepted"] = items.is_array() ? static_cast<std::int64_t>(items.size()) : 0;
  return ack;
}

bool isCookieName(std::string_view name) {
  const auto equalsIgnoringCase = [](std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  return equalsIgnoringCase(name, "cookie") || equalsIgnoringCase(name, "cookies");
}

// Replaces the value of every member named "cookie" or "cookies", at any
// depth, so the log never shows what a page's cookies were. Depth is bounded
// by the JSON reader.
void redactCookies(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isCookieName(it.key())) {
        *it = redactedValue;
      } else {
        redactCookies(*it);
      }
    }
  } else if (value.is_array()) {
    for (json& item : value) redactCookies(item);
  }
}

// How an envelope appears in the log: its JSON, compact and on one line,
// with cookie values redacted. A payload that is not JSON could hide a
// cookie anywhere, so only its length is shown.
std::string logText(std::size_t size, std::optional<json> parsed) {
  if (!parsed) return "[" + std::to_string(size) + " bytes, not JSON]";
  redactCookies(*parsed);
  return parsed->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string joined(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size());
  line.append(prefix).append(text);
  return line;
}

}  // namespace

const json& StubApp::defaultConfig() {
  static const json config = {
      {"capture",
       {
           {"enabled", true},
           {"extensions",
            json::array({"zip", "dmg", "pkg", "iso", "7z", "rar", "tar", "gz", "mp4", "mkv", "mp3", "pdf"})},
           {"mediaExtensions", json::array({"mp4", "webm", "m3u8", "mpd"})},
           {"minSizeBytes", 1048576},
           {"excludeHosts", json::array()},
           {"excludeUrlGlobs", json::array()},
           {"includeHosts", json::array()},
           {"noOverlayHosts", json::array()},
       }},
      {"modifiers", {{"skip", "alt"}, {"force", "alt+shift"}}},
      {"ui", {{"contextMenus", true}, {"mediaOverlay", false}}},
      {"siteRules", json::array()},
  };
  return config;
}

std::shared_ptr<StubApp> StubApp::make(Options options) {
  return std::shared_ptr<StubApp>(new StubApp(std::move(options)));
}

std::string StubApp::nextReplyID() {
  std::int64_t number = 0;
  {
    const std::lock_guard hold(counterLock);
    number = ++counter;
  }
  return joined(replyIDPrefix, std::to_string(number));
}

std::string StubApp::nextJobID() {
  std::int64_t number = 0;
  {
    const std::lock_guard hold(counterLock);
    number = ++jobCounter;
  }
  return joined(jobIDPrefix, std::to_string(number));
}

Bytes StubApp::configPush(const std::optional<std::string>& re) {
  json body = options.config.is_object() ? options.config : json::object();
  body["rev"] = options.rev;
  return Envelope::make(nextReplyID(), re, Kind::configPush, body);
}

std::vector<Bytes> StubApp::handle(const Bytes& frame) noexcept {
  return handleParsed(frame, readJson(frame));
}

std::vector<Bytes> StubApp::handleParsed(const Bytes& frame, const std::optional<json>& parsed) noexcept {
  static const json notJson;
  std::vector<Bytes> replies;
  try {
    answer(frame, parsed ? *parsed : notJson, replies);
  } catch (...) {
    // Only a failed allocation gets here: the replies made so far still go
    // out, and the connection carries on.
  }
  return replies;
}

void StubApp::answer(const Bytes& frame, const json& envelope, std::vector<Bytes>& replies) {
  const auto header = Envelope::validate(frame);
  if (!header) {
    const EnvelopeError& error = header.error();
    replies.push_back(Envelope::errorReply(nextReplyID(), error.id, error.kind, error.code, error.message));
    return;
  }
  // A reply from the other side answers nothing of ours that waits.
  if (header->re) return;

  const std::optional<std::string> re = header->id;
  const std::string& kind = header->kind;
  if (kind == Kind::hello) {
    // Identifiers in reply order: welcome, push, cookie request.
    replies.push_back(Envelope::make(nextReplyID(), re, Kind::welcome, welcomeBody()));
    replies.push_back(configPush(std::nullopt));
    if (options.fetchCookiesURL) {
      replies.push_back(
          Envelope::make(nextReplyID(), std::nullopt, Kind::cookiesFetch, {{"url", *options.fetchCookiesURL}}));
    }
  } else if (kind == Kind::ping) {
    replies.push_back(Envelope::make(nextReplyID(), re, Kind::pong, json::object()));
  } else if (kind == Kind::bye || kind == Kind::configAck || kind == Kind::diagnostic) {
    // Not answered: a diagnostic is the bridge's report of what it rejected,
    // and an answer would reach an extension that never asked.
  } else if (kind == Kind::configGet) {
    replies.push_back(configPush(re));
  } else if (kind == Kind::offer) {
    switch (options.verdict) {
      case Verdict::take: {
        // The job number is taken before the reply identifier, in its own step.
        const std::string jobID = nextJobID();
        replies.push_back(Envelope::make(nextReplyID(), re, Kind::verdict, {{"decision", "take"}, {"jobId", jobID}}));
        break;
      }
      case Verdict::decline:
        replies.push_back(Envelope::make(nextReplyID(), re, Kind::verdict, {{"decision", "decline"}}));
        break;
      case Verdict::silent: break;
      case Verdict::error:
        replies.push_back(Envelope::errorReply(nextReplyID(), re, std::string(Kind::verdict), ErrorCode::internal,
                                               errorVerdictMessage));
        break;
    }
  } else if (kind == Kind::batch) {
    replies.push_back(Envelope::make(nextReplyID(), re, Kind::batchAck, batchAckBody(envelope)));
  } else {
    replies.push_back(
        Envelope::errorReply(nextReplyID(), re, kind, ErrorCode::unknownKind, joined(unknownKindMessage, kind)));
  }
}

void StubApp::serve(int fd, const std::function<void(std::string_view)>& log) noexcept {
  try {
    FrameDecoder decoder(maxMessageSize);
    while (const auto chunk = UnixSocket::read(fd, UnixSocket::readChunkSize)) {
      decoder.append(*chunk);
      for (;;) {
        auto next = decoder.next();
        if (!next) return log(joined(connectionErrorPrefix, next.error().description()));
        if (!*next) break;
        const Bytes& payload = **next;
        // One parse serves both the answer and the log line.
        std::optional<json> parsed = readJson(payload);
        const std::vector<Bytes> replies = handleParsed(payload, parsed);
        log(joined(incomingPrefix, logText(payload.size(), std::move(parsed))));
        for (const Bytes& reply : replies) {
          log(joined(outgoingPrefix, logText(reply.size(), readJson(reply))));
          const auto frame = Framing::encode(reply, maxMessageSize);
          if (!frame) return log(joined(connectionErrorPrefix, frame.error().description()));
          if (const auto written = UnixSocket::writeAll(fd, *frame); !written) {
            return log(joined(connectionErrorPrefix, written.error().description()));
          }
        }
      }
    }
  } catch (...) {
    // A throwing log function or a failed allocation ends this connection,
    // never the thread that serves it.
  }
}

}  // namespace velmora
