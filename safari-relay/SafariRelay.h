#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/SafariMessage.h"
#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/framing/Framing.h"
#include "core/session/AppConnector.h"
#include "core/session/AppSession.h"
#include "core/session/IDSequence.h"
#include "platform/threads/Clock.h"
#include "safari-relay/GatheredEnvelopes.h"

namespace velmora {

class FrameReader;

// One message from the Safari extension's script becomes one complete
// conversation with the desktop application on a connection of its own:
// connect, send the script's hello, wait for the welcome, forward the
// script's envelope (if any), gather the application's envelopes until the
// reply (or, without an envelope, a configuration push or the end of a short
// wait), say goodbye, close. Every failure becomes an error envelope at the
// end of the gathered list, so the script always receives envelopes.
//
// One relay serves a whole process and owns its connector. handle() and
// exchange() may run on any number of threads at once; each exchange has
// its own session (AppSession) and FrameReader thread, and closes both
// before it returns. Every send of an exchange goes out under its session's
// stall rule with the exchange's deadline: an application that stopped
// reading cannot hold the exchange past it. What the script is told when
// the application disconnects, stalls or sends too much is decided in one
// place, sessionEnded().
//
// Every time-out and wait of an exchange is measured on the relay's clock.
// `log` receives one diagnostic line per call, from whichever thread runs
// the exchange, and must be safe to call from several threads at once.
class SafariRelay {
 public:
  using TimePoint = platform::Clock::TimePoint;
  using Log = std::function<void(std::string_view)>;

  // The keys of the dictionaries shared with the extension's script.
  using Key = SafariMessage::Key;

  // The values the extension passes to make(): the budget of one exchange
  // from the open connection, and how long a hello-only exchange waits for
  // a configuration push after the welcome.
  static constexpr std::chrono::duration<double> requestTimeout{10.0};
  static constexpr std::chrono::duration<double> configWait{1.0};

  // Everything the relay writes to the application, and every application
  // envelope it hands to the script, fits the browser side limit.
  static constexpr std::int64_t maxEnvelopeSize = Framing::maxMessageSize;

  // Gathered application envelopes are held until the exchange ends; beyond
  // one host frame's worth of bytes, more than any reply carries, further
  // ones are left out (their headers still count).
  static constexpr std::size_t maxGatheredBytes = Framing::maxSafariHostMessageSize;

  // Room kept behind a reply for the host's own wrapping.
  static constexpr std::size_t replyWrappingRoom = SafariMessage::hostWrappingRoom;

  // The reply handle() returns is never longer: the extension host's frame
  // less the room for its wrapping. Re-written envelopes can be longer than
  // they came (1E14 becomes 100000000000000.0), and the profile identifier
  // comes from outside: envelopes that would pass the limit are left out, as
  // the gathering leaves them out, but the one that closes the exchange
  // always fits.
  static constexpr std::size_t maxReplySize = SafariMessage::maxReplySize;

  // `timeout` and `configWait` must be finite and not negative (the
  // time-out message states the timeout in whole seconds), and `connector`
  // must be set; anything else aborts. An empty `log` logs nothing.
  static std::shared_ptr<SafariRelay> make(std::shared_ptr<const AppConnector> connector,
                                           std::chrono::duration<double> timeout,
                                           std::chrono::duration<double> configWait,
                                           std::function<void(std::string_view)> log,
                                           std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());
  ~SafariRelay();

  SafariRelay(const SafariRelay&) = delete;
  SafariRelay& operator=(const SafariRelay&) = delete;

  // The reply to one script message, as compact JSON text: {"frames":
  // [envelopes of the exchange, each read and written back, as many as fit
  // maxReplySize], "profileId": profileID (only when given)}. It is written
  // while it is made, with replyWrappingRoom to spare behind it. Never
  // throws.
  // A script envelope (the hello or the frame) that takes more than
  // maxEnvelopeSize written out is refused before connecting, once the
  // checks before it have passed: a too_large error envelope
  // (tooLargeMessage) answering the awaited envelope.
  Bytes handle(const std::optional<nlohmann::json>& message, const std::optional<std::string>& profileID);

  // The same for a script message held as JSON text, as the extension host
  // hands over a large one: only "hello", "frame" and "notify" are read,
  // and the first two into values only while they fit maxEnvelopeSize
  // written out, so a message costs little more than its text however
  // large it is.
  Bytes handleText(std::string_view message, const std::optional<std::string>& profileID);

  // The reply to a script message that no exchange could serve, for want of
  // a thread or of the relay itself: {"frames": [an internal error envelope
  // with noThreadMessage], "profileId": profileID (only when given)}, as
  // compact JSON text.
  static Bytes unservedReply(const std::optional<std::string>& profileID);

  // The message of the error envelope for an exchange that found no thread
  // to run on or to read the application's replies.
  static constexpr std::string_view noThreadMessage = "no thread to serve the request";

  // One exchange: the application's envelopes in arrival order, byte for
  // byte, followed by at most one error envelope made by the relay. `hello`
  // and `frame` are envelope texts (JSON). Never throws.
  std::vector<Bytes> exchange(const Bytes& hello, const std::optional<Bytes>& frame, bool notify);

 private:
  class Connection;

  SafariRelay(std::shared_ptr<const AppConnector> connector, std::chrono::duration<double> timeout,
              std::chrono::duration<double> configWait, Log log, std::shared_ptr<const platform::Clock> clock);

  // The headers of the script's envelopes once checked before connecting.
  struct CheckedHeaders {
    EnvelopeHeader hello;
    std::optional<EnvelopeHeader> frame;
  };

  // Checks the script's message and runs its exchange.
  GatheredEnvelopes exchangeFrames(const std::optional<nlohmann::json>& message);
  GatheredEnvelopes exchangeFramesOfText(std::string_view message);
  GatheredEnvelopes exchangeEnvelopes(const Bytes& hello, const std::optional<Bytes>& frame, bool notify);
  // The checks of the envelopes' validations before connecting, in their
  // order: the headers, or the error envelope that ends the exchange.
  std::expected<CheckedHeaders, Bytes> checkHeaders(
      const std::expected<EnvelopeHeader, EnvelopeError>& hello,
      const std::optional<std::expected<EnvelopeHeader, EnvelopeError>>& frame);
  // The answer to script envelopes (as texts to check) one of which is too
  // large for the application.
  GatheredEnvelopes refuseTooLarge(std::string_view hello, const std::optional<std::string_view>& frame, bool notify);
  // A list of the relay's badEnvelope error alone, with `message`.
  GatheredEnvelopes refuseMessage(std::string_view message);
  GatheredEnvelopes exchangeWithApp(const Bytes& hello, const EnvelopeHeader& helloHeader,
                                    const std::optional<Bytes>& frame, const std::optional<EnvelopeHeader>& frameHeader,
                                    bool notify);

  // A send of the exchange that failed: the end it means, and why.
  struct FailedSend {
    AppSession::End end;
    std::string reason;
  };
  [[nodiscard]] static std::expected<void, FailedSend> sendFrame(AppSession& session, std::string_view payload);

  // The error envelope for an exchange whose session ended before the
  // awaited reply: `end` as the exchange saw it (its reader, or the send in
  // `failedSend`), nothing when the deadline came first.
  Bytes sessionEnded(const EnvelopeHeader& awaited, std::optional<AppSession::End> end,
                     const FailedSend* failedSend = nullptr);

  // Answers an invalid frame or a "cookies.fetch" on `session`, gathers any
  // other frame into `into`; the header of a valid frame.
  std::optional<EnvelopeHeader> route(const Bytes& frame, AppSession& session, GatheredEnvelopes& into);

  // A list of the relay's one envelope alone.
  static GatheredEnvelopes only(std::string_view envelope);

  void sendBye(AppSession& session);

  // idPrefix(), then a number shared by every identifier this relay makes.
  std::string nextErrorID();
  // "s-", eight upper-case hex digits of a random UUID, "-".
  static std::string idPrefix();

  const std::shared_ptr<const AppConnector> connector_;
  const std::chrono::duration<double> timeout_;
  const std::chrono::duration<double> configWait_;
  const Log log_;
  const std::shared_ptr<const platform::Clock> clock_;

  IDSequence errorIDs_;
};

}  // namespace velmora
