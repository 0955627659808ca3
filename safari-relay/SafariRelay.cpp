#include "safari-relay/SafariRelay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>

#include "VelmoraWire/envelope/EnvelopeKind.h"
#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonScan.h"
#include "VelmoraWire/socket/Branding.h"
#include "core/session/AppFailures.h"
#include "platform/standins/UUID.h"
#include "platform/system/Check.h"
#include "safari-relay/FrameReader.h"
#include "safari-relay/ReplyText.h"

namespace velmora {
namespace {

using TimePoint = SafariRelay::TimePoint;

// Log lines, each followed by the failure's own text.
constexpr std::string_view connectionFailedPrefix = "app connection failed: ";
// With no thread to read the application.
constexpr std::string_view noReaderThreadLine = "no reader thread: the system has no thread to give";

// Error envelopes for the script.
constexpr std::string_view expectedMessageMessage = "expected {hello, frame?}";
constexpr std::string_view frameNotJSONMessage = "frame is not JSON";
constexpr std::string_view notifyNeedsFrameMessage = "notify needs a frame";
constexpr std::string_view helloKindMessage = "hello must be session.hello";
constexpr std::string_view repliesNotRelayedMessage = "replies are not relayed";
const std::string tooLargeMessage = "envelope exceeds " + std::to_string(SafariRelay::maxEnvelopeSize) + " bytes";
const std::string lostConnectionMessage = "lost the connection to " + std::string(Branding::productName);
const std::string closedConnectionMessage = std::string(Branding::productName) + " closed the connection";

// The answer to the application's request for the browser's cookies.
constexpr std::string_view cookiesFetchMessage = "Safari sends cookies with the offer; cookies.fetch is not supported";

// The reader of a socket channel ends as soon as the channel is
// interrupted; this only bounds a channel that ignores the interrupt, which
// is then closed under its reader.
constexpr std::chrono::milliseconds readerEndWait{1000};

// Longer spans are cut to this, so deadlines stay far inside the clock's
// range (a span is finite, but may be huge).
constexpr std::chrono::duration<double> longestSpan{1e9};

TimePoint after(TimePoint start, std::chrono::duration<double> span) {
  return start + std::chrono::duration_cast<platform::Clock::Duration>(std::min(span, longestSpan));
}

// "no reply within " + the timeout's whole seconds + " s".
std::string noReplyMessage(std::chrono::duration<double> timeout) {
  const double seconds = std::trunc(timeout.count());
  const int length = std::snprintf(nullptr, 0, "%.0f", seconds);
  std::string digits(static_cast<std::size_t>(length), '\0');
  std::snprintf(digits.data(), digits.size() + 1, "%.0f", seconds);
  return "no reply within " + digits + " s";
}

bool isSpan(std::chrono::duration<double> span) {
  return std::isfinite(span.count()) && span.count() >= 0;
}

// True when `value` can be written as JSON text: no number that is not
// finite, no binary value, and nesting no deeper than the readers accept
// (`depth` counts the values above this one).
bool isWritable(const nlohmann::json& value, std::size_t depth) {
  if (depth >= maxJsonDepth) return false;
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      return std::all_of(value.begin(), value.end(),
                         [&](const nlohmann::json& member) { return isWritable(member, depth + 1); });
    case nlohmann::json::value_t::number_float: return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
    default: return true;
  }
}

// The compact text of a JSON object or array, "/" unescaped; nothing for
// any other value or one that cannot be written (invalid UTF-8 included).
std::optional<Bytes> serialised(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  if (!isWritable(value, 0)) return std::nullopt;
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Frames `payload` within the relay's limit and writes it. A payload over
// the limit fails as a send that failed.
std::expected<void, SafariRelay::FailedSend> SafariRelay::sendFrame(AppSession& session, std::string_view payload) {
  const auto frame = Framing::encode(payload, maxEnvelopeSize);
  if (!frame) return std::unexpected(FailedSend{AppSession::End::sendFailed, frame.error().description()});
  if (auto sent = session.send(*frame); !sent) {
    return std::unexpected(FailedSend{AppSession::endOf(sent.error()), sent.error().description()});
  }
  return {};
}

// The open connection of one exchange: its session, whose sends may not run
// past the exchange's deadline, and the reader thread on it. Closing it
// (explicitly, or when it goes away) abandons the reader, interrupts the
// session, lets the reader end and only then closes the session, so the
// reader never reads a closed channel.
class SafariRelay::Connection {
 public:
  // Nothing when no reader thread can be had; the channel is closed again.
  static std::unique_ptr<Connection> open(std::shared_ptr<const platform::Clock> clock,
                                          std::shared_ptr<AppChannel> channel, TimePoint deadline) {
    auto session = AppSession::make(std::move(channel), SendStallRule{clock, std::nullopt, deadline});
    auto reader = FrameReader::make(session, clock);
    if (!reader) {
      session->close();
      return nullptr;
    }
    return std::unique_ptr<Connection>(
        new Connection(std::move(clock), std::move(session), std::move(reader), deadline));
  }
  ~Connection() { close(); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  AppSession& session() { return *session_; }
  FrameReader& reader() { return *reader_; }
  bool deadlinePassed() const { return clock_->now() >= deadline; }

  // `end` as the exchange sees it: nothing once the deadline has passed,
  // whatever else ended the session meanwhile.
  std::optional<AppSession::End> before(std::optional<AppSession::End> end) const {
    if (deadlinePassed()) return std::nullopt;
    return end;
  }

  // How reading ended, once the reader has ended with every frame taken;
  // nothing while frames wait or the stream is still being read.
  std::optional<AppSession::End> readEnd() {
    const FrameReader::State state = reader_->state();
    if (!state.isClosed || !state.isEmpty) return std::nullopt;
    return state.end;
  }

  // The next application frame, waiting at most until `limit`. Once the
  // deadline has passed no frame is taken, even a queued one: an
  // application that keeps sending cannot hold the exchange past it.
  std::optional<Bytes> next(TimePoint limit) {
    if (deadlinePassed()) return std::nullopt;
    return reader_->next(std::min(limit, deadline));
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    reader_->abandon();
    session_->interrupt();
    reader_->waitForEnd(clock_->now() + readerEndWait);
    session_->close();
  }

  const TimePoint deadline;

 private:
  Connection(std::shared_ptr<const platform::Clock> clock, std::shared_ptr<AppSession> session,
             std::shared_ptr<FrameReader> reader, TimePoint deadline)
      : deadline(deadline), clock_(std::move(clock)), session_(std::move(session)), reader_(std::move(reader)) {}

  const std::shared_ptr<const platform::Clock> clock_;
  const std::shared_ptr<AppSession> session_;
  const std::shared_ptr<FrameReader> reader_;
  bool closed_ = false;
};

std::shared_ptr<SafariRelay> SafariRelay::make(std::shared_ptr<const AppConnector> connector,
                                               std::chrono::duration<double> timeout,
                                               std::chrono::duration<double> configWait,
                                               std::function<void(std::string_view)> log,
                                               std::shared_ptr<const platform::Clock> clock) {
  platform::check(isSpan(timeout), "SafariRelay: timeout must be finite and not negative");
  platform::check(isSpan(configWait), "SafariRelay: configWait must be finite and not negative");
  platform::check(connector != nullptr, "SafariRelay: a connector is required");
  if (!log) log = [](std::string_view) {};
  return std::shared_ptr<SafariRelay>(
      new SafariRelay(std::move(connector), timeout, configWait, std::move(log), std::move(clock)));
}

SafariRelay::SafariRelay(std::shared_ptr<const AppConnector> connector, std::chrono::duration<double> timeout,
                         std::chrono::duration<double> configWait, Log log,
                         std::shared_ptr<const platform::Clock> clock)
    : connector_(std::move(connector)),
      timeout_(timeout),
      configWait_(configWait),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

SafariRelay::~SafariRelay() = default;

Bytes SafariRelay::handle(const std::optional<nlohmann::json>& message, const std::optional<std::string>& profileID) {
  return ReplyText::write(exchangeFrames(message), profileID, maxReplySize, replyWrappingRoom);
}

Bytes SafariRelay::handleText(std::string_view message, const std::optional<std::string>& profileID) {
  return ReplyText::write(exchangeFramesOfText(message), profileID, maxReplySize, replyWrappingRoom);
}

GatheredEnvelopes SafariRelay::only(std::string_view envelope) {
  GatheredEnvelopes list(static_cast<std::size_t>(maxEnvelopeSize), maxGatheredBytes);
  list.close(envelope);
  return list;
}

GatheredEnvelopes SafariRelay::refuseMessage(std::string_view message) {
  return only(Envelope::errorReply(nextErrorID(), std::nullopt, std::nullopt, ErrorCode::badEnvelope, message));
}

GatheredEnvelopes SafariRelay::exchangeFrames(const std::optional<nlohmann::json>& message) {
  if (!message || !message->is_object() || message->empty()) return refuseMessage(expectedMessageMessage);
  const auto hello = message->find(Key::hello);
  if (hello == message->end()) return refuseMessage(expectedMessageMessage);
  const auto helloText = serialised(*hello);
  if (!helloText) return refuseMessage(expectedMessageMessage);

  std::optional<Bytes> frameText;
  if (const auto frame = message->find(Key::frame); frame != message->end()) {
    frameText = serialised(*frame);
    if (!frameText) return refuseMessage(frameNotJSONMessage);
  }
  const auto notifyValue = message->find(Key::notify);
  const bool notify = notifyValue != message->end() && notifyValue->is_boolean() && notifyValue->get<bool>();
  if (notify && !frameText) return refuseMessage(notifyNeedsFrameMessage);
  const auto tooLarge = [](const Bytes& text) { return text.size() > static_cast<std::size_t>(maxEnvelopeSize); };
  if (tooLarge(*helloText) || (frameText && tooLarge(*frameText))) {
    return refuseTooLarge(*helloText, frameText ? std::optional<std::string_view>(*frameText) : std::nullopt, notify);
  }
  return exchangeEnvelopes(*helloText, frameText, notify);
}

GatheredEnvelopes SafariRelay::exchangeFramesOfText(std::string_view message) {
  std::optional<std::string_view> hello;
  std::optional<std::string_view> frame;
  std::optional<std::string_view> notify;
  const bool json = JsonScan::check(message, [&](const JsonScan::Member& member) {
    for (auto [key, slot] : {std::pair{Key::hello, &hello}, {Key::frame, &frame}, {Key::notify, &notify}}) {
      if (!*slot && JsonScan::nameIs(member.name, key)) *slot = member.value;
    }
  });
  // As the same message read into a value would be checked.
  const auto isContainer = [](std::string_view value) {
    const char first = JsonScan::firstCharacter(value);
    return first == '{' || first == '[';
  };
  if (!json || JsonScan::firstCharacter(message) != '{' || !hello || !isContainer(*hello)) {
    return refuseMessage(expectedMessageMessage);
  }
  if (frame && !isContainer(*frame)) return refuseMessage(frameNotJSONMessage);
  const bool notifyOn = notify == "true";
  if (notifyOn && !frame) return refuseMessage(notifyNeedsFrameMessage);

  // Read into values only when they fit the application side limit
  // written out: the rest of the message is never read.
  const auto written = [](std::string_view value) -> std::optional<Bytes> {
    const auto read = JsonScan::readWithin(value, static_cast<std::size_t>(maxEnvelopeSize));
    return read ? serialised(*read) : std::nullopt;
  };
  const auto helloText = written(*hello);
  std::optional<Bytes> frameText;
  if (frame) frameText = written(*frame);
  if (!helloText || (frame && !frameText)) return refuseTooLarge(*hello, frame, notifyOn);
  return exchangeEnvelopes(*helloText, frameText, notifyOn);
}

std::vector<Bytes> SafariRelay::exchange(const Bytes& hello, const std::optional<Bytes>& frame, bool notify) {
  return exchangeEnvelopes(hello, frame, notify).toVector();
}

std::expected<SafariRelay::CheckedHeaders, Bytes> SafariRelay::checkHeaders(
    const std::expected<EnvelopeHeader, EnvelopeError>& hello,
    const std::optional<std::expected<EnvelopeHeader, EnvelopeError>>& frame) {
  if (!hello) return std::unexpected(Envelope::errorReply(nextErrorID(), hello.error()));
  if (hello->kind != EnvelopeKind::hello || hello->re) {
    return std::unexpected(
        Envelope::errorReply(nextErrorID(), hello->id, hello->kind, ErrorCode::badEnvelope, helloKindMessage));
  }
  CheckedHeaders headers{*hello, std::nullopt};
  if (frame) {
    if (!*frame) return std::unexpected(Envelope::errorReply(nextErrorID(), frame->error()));
    const EnvelopeHeader& header = **frame;
    if (header.re) {
      return std::unexpected(
          Envelope::errorReply(nextErrorID(), header.id, header.kind, ErrorCode::notAllowed, repliesNotRelayedMessage));
    }
    headers.frame = header;
  }
  return headers;
}

GatheredEnvelopes SafariRelay::exchangeEnvelopes(const Bytes& hello, const std::optional<Bytes>& frame, bool notify) {
  std::optional<std::expected<EnvelopeHeader, EnvelopeError>> frameHeader;
  if (frame) frameHeader = Envelope::validate(*frame);
  auto headers = checkHeaders(Envelope::validate(hello), frameHeader);
  if (!headers) return only(headers.error());
  return exchangeWithApp(hello, headers->hello, frame, headers->frame, notify);
}

GatheredEnvelopes SafariRelay::refuseTooLarge(std::string_view hello, const std::optional<std::string_view>& frame,
                                              bool notify) {
  // Checked where they lie, however large; refused only once the checks
  // that come first have passed.
  std::optional<std::expected<EnvelopeHeader, EnvelopeError>> frameHeader;
  if (frame) frameHeader = Envelope::validateByScan(*frame);
  const auto headers = checkHeaders(Envelope::validateByScan(hello), frameHeader);
  if (!headers) return only(headers.error());
  const EnvelopeHeader& awaited = headers->frame && !notify ? *headers->frame : headers->hello;
  return only(Envelope::errorReply(nextErrorID(), awaited.id, awaited.kind, ErrorCode::tooLarge, tooLargeMessage));
}

GatheredEnvelopes SafariRelay::exchangeWithApp(const Bytes& hello, const EnvelopeHeader& helloHeader,
                                               const std::optional<Bytes>& frame,
                                               const std::optional<EnvelopeHeader>& frameHeader, bool notify) {
  const EnvelopeHeader& awaited = frameHeader && !notify ? *frameHeader : helloHeader;
  const auto failure = [&](ErrorCode code, std::string_view message) {
    return Envelope::errorReply(nextErrorID(), awaited.id, awaited.kind, code, message);
  };

  auto connected = connector_->connect();
  if (!connected) {
    AppFailures::logUnavailable(log_, connected.error().description());
    return only(AppFailures::notRunningReply(nextErrorID(), awaited));
  }
  const auto opened = Connection::open(clock_, std::move(*connected), after(clock_->now(), timeout_));
  if (!opened) {
    // The connection is closed again; nothing was said on it.
    log_(noReaderThreadLine);
    return only(failure(ErrorCode::internal, noThreadMessage));
  }
  Connection& connection = *opened;
  GatheredEnvelopes gathered(static_cast<std::size_t>(maxEnvelopeSize), maxGatheredBytes);

  // The session ended before the awaited reply: its reader found the end,
  // or `failedSend` did.
  const auto ended = [&](const EnvelopeHeader& header, const FailedSend* failedSend = nullptr) {
    const auto end = connection.before(failedSend != nullptr ? std::optional(failedSend->end) : connection.readEnd());
    Bytes error = sessionEnded(header, end, failedSend);
    connection.close();
    gathered.close(error);
    return std::move(gathered);
  };
  const auto finish = [&] {
    sendBye(connection.session());
    connection.close();
    return std::move(gathered);
  };

  if (auto sent = sendFrame(connection.session(), hello); !sent) return ended(awaited, &sent.error());

  for (;;) {
    auto next = connection.next(connection.deadline);
    if (!next) return ended(awaited);
    const auto header = route(*next, connection.session(), gathered);
    if (!header || header->re != helloHeader.id) continue;
    if (header->kind != EnvelopeKind::welcome) {
      // Refused: the script gets the application's answer, and nothing more
      // is said on this connection.
      connection.close();
      return gathered;
    }
    break;
  }

  if (!frame) {
    const TimePoint limit = std::min(after(clock_->now(), configWait_), connection.deadline);
    while (!gathered.hasConfigPush()) {
      auto next = connection.next(limit);
      if (!next) break;
      route(*next, connection.session(), gathered);
    }
    return finish();
  }

  if (auto sent = sendFrame(connection.session(), *frame); !sent) return ended(awaited, &sent.error());
  if (notify) return finish();

  for (;;) {
    auto next = connection.next(connection.deadline);
    if (!next) return ended(*frameHeader);
    const auto header = route(*next, connection.session(), gathered);
    if (header && header->re == frameHeader->id) return finish();
  }
}

// The Safari table, from how the exchange ended to what the script is told.
// A send failed before the deadline: app_unavailable, "lost the connection"
// (and the failure is logged). The application closed its end, sent a frame
// over the limit, or a read failed, every frame taken and before the
// deadline: app_unavailable, "closed the connection". The deadline came
// first, or cut a send (stalled), or the exchange ended the session itself:
// timeout, "no reply within N s".
Bytes SafariRelay::sessionEnded(const EnvelopeHeader& awaited, std::optional<AppSession::End> end,
                                const FailedSend* failedSend) {
  const auto reply = [&](ErrorCode code, std::string_view message) {
    return Envelope::errorReply(nextErrorID(), awaited.id, awaited.kind, code, message);
  };
  if (!end) return reply(ErrorCode::timeout, noReplyMessage(timeout_));
  switch (*end) {
    case AppSession::End::sendFailed:
      if (failedSend != nullptr) log_(std::string(connectionFailedPrefix) + failedSend->reason);
      return reply(ErrorCode::appUnavailable, lostConnectionMessage);
    case AppSession::End::closed:
    case AppSession::End::overLimit:
    case AppSession::End::readFailed: return reply(ErrorCode::appUnavailable, closedConnectionMessage);
    case AppSession::End::stalled:
    case AppSession::End::interrupted: break;
  }
  return reply(ErrorCode::timeout, noReplyMessage(timeout_));
}

std::optional<EnvelopeHeader> SafariRelay::route(const Bytes& frame, AppSession& session, GatheredEnvelopes& into) {
  auto header = Envelope::validate(frame);
  if (!header) {
    (void)sendFrame(session, AppFailures::rejectAppFrame(log_, header.error(), nextErrorID()));
    return std::nullopt;
  }
  if (!header->re && header->kind == EnvelopeKind::cookiesFetch) {
    (void)sendFrame(session, Envelope::errorReply(nextErrorID(), header->id, header->kind, ErrorCode::unknownKind,
                                                  cookiesFetchMessage));
    return std::move(*header);
  }
  into.add(frame, *header);
  return std::move(*header);
}

void SafariRelay::sendBye(AppSession& session) {
  (void)sendFrame(session, Envelope::make(nextErrorID(), std::nullopt, EnvelopeKind::bye, nlohmann::json::object()));
}

std::string SafariRelay::nextErrorID() {
  return errorIDs_.next(idPrefix());
}

std::string SafariRelay::idPrefix() {
  return "s-" + platform::UUID::random().uuidString().substr(0, 8) + "-";
}

Bytes SafariRelay::unservedReply(const std::optional<std::string>& profileID) {
  // No relay counts it: the counter part is 0, which no relay uses.
  const Bytes error =
      Envelope::errorReply(idPrefix() + "0", std::nullopt, std::nullopt, ErrorCode::internal, noThreadMessage);
  return ReplyText::write(only(error), profileID, maxReplySize, replyWrappingRoom);
}

}  // namespace velmora
