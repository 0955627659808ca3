#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/Envelope.h"
#include "VelmoraWire/FrameDecoder.h"
#include "core/AppConnector.h"
#include "core/AppWriter.h"

namespace velmora {

// The relay engine of velmora-bridge: one browser connection (frames on the
// browser's stream) on one side, the desktop application (channels opened on
// demand through an AppConnector) on the other. Valid envelopes pass byte for
// byte in both directions; malformed ones are answered to their sender.
//
// Threads: the caller of run() waits; the browser reader thread reads the
// browser, relays to the application and connects; one application reader
// thread per channel relays to the browser; a short-lived thread writes
// best-effort frames to the application (AppWriter). Threads keep the Bridge
// alive through shared pointers; make() is the only way to build one.
//
// Locks: `lock` guards the state fields and is a leaf, held only for short
// steps. browserWriteLock is held across one frame's write to the browser
// and may take appWriteLock (inside AppWriter) and `lock`; appWriteLock may
// take only the channel's own lock. The application reader never waits for
// appWriteLock.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  enum class Exit { endOfInput, protocolViolation, outputFailed, appDisconnected };

  // Writes one whole frame to the browser, or fails with a printable reason.
  using WriteToBrowser = std::function<std::expected<void, std::string>(std::string_view frame)>;
  // Receives one log line without its line feed; called from any thread.
  using Log = std::function<void(std::string_view line)>;
  // Blocks for the next chunk of browser bytes; nothing or empty at the end.
  using Read = std::function<std::optional<Bytes>()>;

  static constexpr std::int64_t maxDiagnostics = 5;
  // The application may send frames up to 64 MiB; the browser takes 1 MiB.
  static constexpr std::int64_t appReadLimit = Framing::maxAppMessageSize;

  static std::shared_ptr<Bridge> make(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser,
                                      Log log);

  // Starts the browser reader thread and blocks until the bridge stops.
  // Called once. The reader thread may still be blocked in `read` when this
  // returns; it is detached.
  Exit run(Read read);

  // Feeds one chunk of the browser's stream (the browser reader does this;
  // tests may drive the bridge with it directly).
  void receiveFromBrowser(std::string_view chunk);

  // Why the bridge stopped, or nothing while it runs.
  std::optional<Exit> exit();

 private:
  Bridge(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser, Log log);

  // A valid browser payload on its way to the application.
  struct Outgoing {
    const Bytes* payload;
    EnvelopeHeader header;
  };

  // Browser side.
  void sendToBrowser(const Bytes& payload);
  void writeFramesToBrowser(const Bytes& frames);
  std::string makeErrorID();
  void finish(Exit reason);
  bool stopped();

  // Application side.
  void relayToApp(const std::vector<Bytes>& payloads);
  void writeToApp(const std::vector<Outgoing>& batch);
  void reportUnreachable(const EnvelopeHeader& header, const std::string& failure);
  std::expected<std::shared_ptr<AppChannel>, AppUnavailable> currentOrNewChannel();
  void dropChannel();
  void readFromApp(const std::shared_ptr<AppChannel>& channel);
  // Frames bound for the browser are gathered per chunk read from the
  // application and written together.
  void relayToBrowser(const Bytes& payload, const std::shared_ptr<AppChannel>& channel, Bytes& browserFrames);
  void reportToApp(std::string_view code, std::string_view message);
  void postToApp(const std::shared_ptr<AppChannel>& channel, const Bytes& payload);

  const std::shared_ptr<const AppConnector> connector_;
  const WriteToBrowser writeToBrowser_;
  const Log log_;

  std::mutex lock_;  // guards the fields below up to diagnosticsSent_
  std::shared_ptr<AppChannel> channel_;
  FrameDecoder browserDecoder_{Framing::maxMessageSize};
  std::int64_t errorCounter_ = 0;
  std::optional<Exit> exitReason_;
  bool helloRelayed_ = false;     // a "session.hello" request went out on channel_
  std::int64_t diagnosticsSent_ = 0;

  std::mutex browserWriteLock_;  // held across everything sendToBrowser does
  const std::shared_ptr<AppWriter> appWriter_;  // owns appWriteLock
  std::binary_semaphore finished_{0};  // released once, when exitReason_ is first set
};

// The case name, for example "endOfInput".
std::string_view toString(Bridge::Exit reason);

}  // namespace velmora
