#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "core/bridge/AppWriter.h"
#include "core/session/AppConnector.h"
#include "core/session/AppSession.h"
#include "core/session/IDSequence.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DetachedThread.h"
#include "platform/threads/Mutex.h"

namespace velmora {

// The relay engine of velmora-bridge: one browser connection (frames on the
// browser's stream) on one side, the desktop application (channels opened on
// demand through an AppConnector, each one an AppSession) on the other. Valid
// envelopes pass byte for byte in both directions; malformed ones are
// answered to their sender.
//
// What every end of a session means for the bridge, whether its reader or a
// send noticed it, is decided in one place, sessionEnded(): the application
// closing or sending too much stops the bridge, a failed or stalled send
// drops the session and the next payload connects anew.
//
// Threads: the caller of run() waits; the browser reader thread reads the
// browser, relays to the application and connects; one application reader
// thread per session relays to the browser; a short-lived thread writes
// best-effort frames to the application (AppWriter); a watcher stops the
// bridge when the browser has closed its input and the browser reader can
// no longer get to the end of it. Threads keep the Bridge alive through
// shared pointers; make() is the only way to build one. When no thread can
// be started, the peer that waits gets its answer anyway (see run() and the
// connection's reader).
//
// Locks: lock_ guards the state fields and is a leaf, held only for
// short steps. browserWriteLock_ is held across one frame's write to the
// browser and may take appWriteLock (inside AppWriter) and lock_;
// appWriteLock may take only the channel's own lock and the session's end
// lock. The application reader never waits for appWriteLock. Its waits and
// the input watcher's are measured on the clock it is made with.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `stopped`: stop() was called (the program got a stop signal).
  enum class Exit { endOfInput, protocolViolation, outputFailed, appDisconnected, stopped };

  // Writes whole frames to the browser (one or several, never part of one),
  // or fails with a printable reason.
  using WriteToBrowser = std::function<std::expected<void, std::string>(std::string_view frames)>;
  // Receives one log line without its line feed; called from any thread.
  using Log = std::function<void(std::string_view line)>;
  // Blocks for the next bytes of the browser's stream and reads them into
  // `into`: how many, 0 at the end.
  using Read = std::function<std::size_t(std::span<char> into)>;
  // Blocks until the browser has closed its end of the input, whether or not
  // all of it has been read; false when that cannot be told.
  using WaitForInputHangup = std::function<bool()>;

  static constexpr std::int64_t maxDiagnostics = 5;
  // The application may send frames up to 64 MiB; the browser takes 1 MiB.
  static constexpr std::int64_t appReadLimit = AppSession::maxFrameSize;

  // A write to the application that moves no byte for this long fails like
  // any other: the extension hears that the application is not running
  // instead of waiting on a hung one.
  static constexpr std::chrono::seconds appSendStallLimit{5};

  // Once the browser has closed its input, the browser reader gets this
  // long with nothing read before the bridge stops without it: it is then
  // blocked writing to an application or a browser that does not read, and
  // a host must not outlive its browser.
  static constexpr std::chrono::milliseconds inputStallLimit{1000};

  static std::shared_ptr<Bridge> make(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser,
                                      Log log,
                                      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // Starts the browser reader thread and blocks until the bridge stops.
  // Called once. The reader thread may still be blocked in `read` when this
  // returns; it is detached. With `inputHangup`, a watcher thread stops the
  // bridge with endOfInput once the input has hung up and the reader has
  // read nothing for inputStallLimit.
  Exit run(Read read, WaitForInputHangup inputHangup = nullptr);

  // Feeds one chunk of the browser's stream, as the browser reader does
  // with what it reads; tests may drive the bridge with it directly, from
  // one thread at a time and not while run() reads.
  void receiveFromBrowser(std::string_view chunk);

  // Stops the bridge from outside, from any thread: nothing more is relayed
  // or written, except that the frames being written to the browser still
  // go out whole if the browser takes them within `browserWriteLimit`. run()
  // then returns `stopped`. Does nothing once the bridge has stopped.
  void stop(std::chrono::milliseconds browserWriteLimit);

  // Why the bridge stopped, or nothing while it runs.
  std::optional<Exit> exit();

 private:
  Bridge(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser, Log log,
         std::shared_ptr<const platform::Clock> clock);

  // How a frame reaches the application. The browser reader writes its
  // frames in the browser's order and may wait for the application; the
  // application reader never waits for a write to the application, so its
  // frames (and those sent while stopping) are queued.
  enum class AppWrite { inOrder, queued };

  // A valid browser frame on its way to the application, where it lies in
  // browserDecoder_'s buffer: header and payload go out as they came.
  struct Outgoing {
    std::string_view frame;
    EnvelopeHeader header;
  };

  // Browser side.
  void readFromBrowser(const Read& read);
  void relayBrowserFrames();
  void stopWhenInputStalls();
  void sendToBrowser(const Bytes& payload);
  // Writes runs of whole frames, each in one call of writeToBrowser.
  void writeFramesToBrowser(std::span<const std::string_view> runs);
  std::string makeErrorID();
  void finish(Exit reason);
  // What every stop does once exitReason_ is set.
  void windDown();
  bool stopped();

  // Application side.
  void relayToApp(const std::vector<FrameDecoder::FrameInPlace>& frames);
  void writeToApp(const std::vector<Outgoing>& batch);
  // Logs why the application could not be reached and answers `header`
  // "not running" unless it is a reply.
  void reportUnreachable(const EnvelopeHeader& header, std::string_view failure);
  [[nodiscard]] std::expected<std::shared_ptr<AppSession>, AppUnavailable> currentOrNewSession();
  // Forgets the current session and closes it: the end of a session the
  // bridge dropped itself means nothing more (see sessionEnded()).
  void dropSession();
  // Forgets `session` and closes it if it is still the current one; false
  // when it is not.
  bool dropIfCurrent(const std::shared_ptr<AppSession>& session);
  void readFromApp(const std::shared_ptr<AppSession>& session);
  // A send whose failure ended a session: the frame it carried, and why.
  struct FailedSend {
    const EnvelopeHeader& header;
    const AppChannel::SendFailure& failure;
  };
  // What the end of a session means for the bridge: `end` as its reader
  // saw it, or as `failedSend`, the send that failed, did.
  void sessionEnded(const std::shared_ptr<AppSession>& session, AppSession::End end,
                    const FailedSend* failedSend = nullptr);
  // Frames bound for the browser are gathered per chunk read from the
  // application and written together, from where they lie in the reader's
  // buffer: adjacent ones as one run.
  void relayToBrowser(const FrameDecoder::FrameInPlace& frame, const std::shared_ptr<AppSession>& session,
                      std::vector<std::string_view>& browserRuns);
  void reportToApp(std::string_view code, std::string_view message, AppWrite how);
  void postToApp(const std::shared_ptr<AppSession>& session, const Bytes& payload);

  const std::shared_ptr<const AppConnector> connector_;
  const WriteToBrowser writeToBrowser_;
  const Log log_;
  const std::shared_ptr<const platform::Clock> clock_;

  // The browser's stream, read straight into it. Only the thread that feeds
  // the bridge (the browser reader) touches it, and it holds no lock while
  // it reads.
  FrameDecoder browserDecoder_{Framing::maxMessageSize};

  platform::Mutex lock_;
  std::shared_ptr<AppSession> session_ GUARDED_BY(lock_);
  std::optional<Exit> exitReason_ GUARDED_BY(lock_);
  bool helloRelayed_ GUARDED_BY(lock_) = false;      // a "session.hello" request went out on session_
  bool writingToBrowser_ GUARDED_BY(lock_) = false;  // frames are on their way to the browser
  platform::ConditionVariable browserWriteEnded_;    // writingToBrowser_ went false
  std::int64_t diagnosticsSent_ GUARDED_BY(lock_) = 0;

  platform::Mutex browserWriteLock_;            // held across everything sendToBrowser does
  const std::shared_ptr<AppWriter> appWriter_;  // owns appWriteLock
  std::binary_semaphore finished_{0};           // released once, when exitReason_ is first set
  std::atomic<std::uint64_t> browserReads_{0};  // chunks the browser reader has read, for the watcher
  IDSequence errorIDs_;                         // of the frames the bridge makes itself
};

// The case name, for example "endOfInput".
std::string_view toString(Bridge::Exit reason);

}  // namespace velmora
