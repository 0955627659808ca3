#include "core/stub/StubApp.h"

#include <algorithm>
#include <cstddef>
#include <semaphore>
#include <utility>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/EnvelopeKind.h"
#include "VelmoraWire/envelope/JsonElement.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "core/stub/StubLogText.h"
#include "platform/standins/UUID.h"
#include "platform/system/HeapReuse.h"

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
// A frame above this is parsed in its turn (see LargeFrameTurn), and its
// parse and what the heap keeps of it go back to the system afterwards:
// smaller ones leave little behind.
constexpr std::size_t largeFrameSize = 8 * 1024 * 1024;

using simdjson::dom::element;

// `value`'s member `name` (the first of duplicates, as the validator reads
// it), or nothing when `value` is not an object or lacks it.
std::optional<element> member(const std::optional<element>& value, std::string_view name) {
  element found;
  if (!value || !value->is_object() || value->at_key(name).get(found)) return std::nullopt;
  return found;
}

// A number that validation already found to be an integer below 1e15, so the
// double holds it exactly.
std::int64_t integerValue(const std::optional<element>& number) {
  if (!number) return 0;
  if (std::int64_t integer = 0; !number->get(integer)) return integer;
  if (double real = 0; !number->get(real)) return static_cast<std::int64_t>(real);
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

// The number of elements of `value` when it is an array, else 0. The
// parser's own count stops at 0xFFFFFF; beyond, they are counted.
std::size_t arraySize(const std::optional<element>& value) {
  simdjson::dom::array list;
  if (!value || value->get(list) != simdjson::SUCCESS) return 0;
  if (list.size() < 0xFFFFFF) return list.size();
  std::size_t count = 0;
  for ([[maybe_unused]] const auto item : list) ++count;
  return count;
}

// The acknowledgement of one "grab.batch" envelope. Each envelope of a
// chunked batch stands alone: "accepted" counts the last envelope's items.
// Reads only the members it needs, from the parse the validator makes (the
// same parser, the same first-of-duplicates rule): the items of a large
// batch are counted, never copied.
json batchAckBody(const Bytes& frame) {
  const auto envelope = parseJson(frame);
  const auto body = member(envelope, "body");
  const auto items = member(body, "items");
  const auto batchID = member(body, "batchId");
  const auto chunk = member(envelope, "chunk");
  std::int64_t seq = 0;
  std::int64_t total = 1;
  if (chunk && chunk->is_object()) {
    seq = integerValue(member(chunk, "seq"));
    total = integerValue(member(chunk, "total"));
  }
  const bool complete = seq + 1 == total;
  std::string_view ref;
  if (batchID && batchID->get(ref) != simdjson::SUCCESS) ref = {};
  json ack = {
      {"ref", ref}, {"seq", seq}, {"received", seq + 1}, {"total", total}, {"complete", complete},
  };
  if (complete) ack["accepted"] = static_cast<std::int64_t>(arraySize(items));
  return ack;
}

// Parsing a large frame takes about 13 bytes per byte: one such frame is
// read at a time, whatever the number of connections, so the stub's peak
// stays near one parse however many large frames arrive together.
class LargeFrameTurn {
 public:
  explicit LargeFrameTurn(std::size_t frameSize) : taken_(frameSize > largeFrameSize) {
    if (taken_) turn().acquire();
  }
  ~LargeFrameTurn() {
    if (taken_) turn().release();
  }
  bool taken() const { return taken_; }
  LargeFrameTurn(const LargeFrameTurn&) = delete;
  LargeFrameTurn& operator=(const LargeFrameTurn&) = delete;

 private:
  static std::binary_semaphore& turn() {
    static std::binary_semaphore turn{1};
    return turn;
  }
  const bool taken_;
};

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
  return replyIDs_.next(replyIDPrefix);
}

std::string StubApp::nextJobID() {
  return jobIDs_.next(jobIDPrefix);
}

Bytes StubApp::configPush(const std::optional<std::string>& re) {
  json body = options.config.is_object() ? options.config : json::object();
  body["rev"] = options.rev;
  return Envelope::make(nextReplyID(), re, Kind::configPush, body);
}

std::vector<Bytes> StubApp::handle(const Bytes& frame) noexcept {
  std::vector<Bytes> replies;
  const auto header = Envelope::validate(frame);
  if (!header) {
    const EnvelopeError& error = header.error();
    replies.push_back(Envelope::errorReply(nextReplyID(), error));
    return replies;
  }
  // A reply from the other side answers nothing of ours that waits.
  if (header->re) return replies;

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
    replies.push_back(Envelope::make(nextReplyID(), re, Kind::batchAck, batchAckBody(frame)));
  } else {
    replies.push_back(
        Envelope::errorReply(nextReplyID(), re, kind, ErrorCode::unknownKind, joined(unknownKindMessage, kind)));
  }
  return replies;
}

void StubApp::serve(int fd, const std::function<void(std::string_view)>& log) noexcept {
  // A large frame leaves its parse in this thread's parser and freed memory
  // in the heap: both go back to the system when the connection ends.
  std::size_t largestPayload = 0;
  const auto settle = [&] {
    if (largestPayload <= largeFrameSize) return;
    releaseThreadParser();
    platform::returnFreeMemory();
  };
  try {
    FrameDecoder decoder(maxMessageSize);
    // Why the connection broke while a frame was answered; nothing more is
    // read or answered after it.
    std::optional<std::string> failure;
    const auto serveFrame = [&](Bytes payload) {
      if (failure) return;
      largestPayload = std::max(largestPayload, payload.size());
      std::string incoming;
      std::vector<Bytes> replies;
      {
        const LargeFrameTurn turn(payload.size());
        incoming = StubLogText::of(payload.size(), parseJson(payload));
        replies = handle(payload);
        Bytes().swap(payload);  // not held while the replies go out
        // Leaves the parser's memory for the next large frame's turn.
        if (turn.taken()) releaseThreadParser();
      }
      log(joined(incomingPrefix, incoming));
      for (const Bytes& reply : replies) {
        log(joined(outgoingPrefix, StubLogText::of(reply.size(), parseJson(reply))));
        const auto frame = Framing::encode(reply, maxMessageSize);
        if (!frame) {
          failure = frame.error().description();
          return;
        }
        if (const auto written = UnixSocket::writeAll(fd, *frame); !written) {
          failure = written.error().description();
          return;
        }
      }
    };
    while (const auto chunk = UnixSocket::read(fd, UnixSocket::readChunkSize)) {
      decoder.append(*chunk);
      const auto drained = decoder.drain(serveFrame);
      if (!failure && !drained) failure = drained.error().description();
      if (failure) {
        log(joined(connectionErrorPrefix, *failure));
        return settle();
      }
    }
  } catch (...) {
    // The connection thread's anchor: a throwing log function ends this
    // connection, never the thread. (A failed allocation ends the process.)
  }
  settle();
}

}  // namespace velmora
