#include "core/bridge/Bridge.h"

#include <vector>

#include "VelmoraWire/envelope/EnvelopeKind.h"
#include "VelmoraWire/socket/Branding.h"
#include "core/session/AppFailures.h"
#include "platform/system/Check.h"

namespace velmora {
namespace {

using namespace std::string_literals;

const std::string browserLimit = std::to_string(Framing::maxMessageSize);

// Log lines.
const std::string browserFrameTooLargeLine = "browser frame over " + browserLimit + " bytes; closing";
const std::string appFrameOverReadLimitLine =
    "app frame over " + std::to_string(Bridge::appReadLimit) + " bytes; dropping app connection";
constexpr std::string_view connectedLine = "connected to app";
constexpr std::string_view appDisconnectedLine = "app disconnected";
constexpr std::string_view rejectedBrowserFramePrefix = "rejected browser frame: ";
constexpr std::string_view inputStalledLine = "browser input closed while the relay was blocked; stopping";
constexpr std::string_view noBrowserReaderLine = "no thread for the browser reader: reading on the main thread";
constexpr std::string_view noInputWatcherLine = "no thread to watch the browser input";
constexpr std::string_view noAppWriterLine = "no thread to write to the app: frame dropped";
constexpr std::string_view noAppReaderFailure = "no thread to read the app connection";
constexpr std::string_view droppedRepliesSuffix = " replies to the application dropped";

// Error replies.
const std::string browserFrameTooLargeMessage = "frame exceeds " + browserLimit + " bytes";
const std::string useChunkMessage = "browser-bound frames are limited to " + browserLimit + " bytes; use chunk";

// Diagnostics: code and message.
constexpr std::string_view protocolViolationCode = "protocol_violation";
constexpr std::string_view protocolViolationMessage = "A browser frame was over the size limit; the bridge stopped.";
constexpr std::string_view outputFailedCode = "output_failed";
constexpr std::string_view outputFailedMessage = "Writing to the browser failed; the bridge stopped.";
constexpr std::string_view rejectedBrowserFrameMessage = "The bridge rejected a browser frame.";
constexpr std::string_view appFrameRejectedCode = "app_frame_rejected";
constexpr std::string_view appFrameRejectedMessage = "The bridge rejected a frame from the app.";
constexpr std::string_view appFrameTooLargeCode = "app_frame_too_large";
constexpr std::string_view appFrameTooLargeMessage = "A frame from the app was too large for the browser.";

// Identifiers of the frames the bridge makes itself.
constexpr std::string_view errorIDPrefix = "b-";

// Best-effort frames to the application waiting at once; more are dropped.
constexpr std::size_t appPostCapacity = 16;

// How long stopping waits for a diagnostic posted just before it (the
// process ends right after).
constexpr std::chrono::milliseconds finalFlushTimeout{100};

}  // namespace

std::string_view toString(Bridge::Exit reason) {
  switch (reason) {
    case Bridge::Exit::endOfInput: return "endOfInput";
    case Bridge::Exit::protocolViolation: return "protocolViolation";
    case Bridge::Exit::outputFailed: return "outputFailed";
    case Bridge::Exit::appDisconnected: return "appDisconnected";
    case Bridge::Exit::stopped: return "stopped";
  }
  return "unknown";
}

std::shared_ptr<Bridge> Bridge::make(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser,
                                     Log log, std::shared_ptr<const platform::Clock> clock) {
  return std::shared_ptr<Bridge>(
      new Bridge(std::move(connector), std::move(writeToBrowser), std::move(log), std::move(clock)));
}

Bridge::Bridge(std::shared_ptr<const AppConnector> connector, WriteToBrowser writeToBrowser, Log log,
               std::shared_ptr<const platform::Clock> clock)
    : connector_(std::move(connector)),
      writeToBrowser_(std::move(writeToBrowser)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      appWriter_(AppWriter::make(appPostCapacity, [log = log_](std::size_t count) {
        log(std::to_string(count) + std::string(droppedRepliesSuffix));
      })) {}

// Browser side ---------------------------------------------------------------

Bridge::Exit Bridge::run(Read read, WaitForInputHangup inputHangup) {
  auto self = shared_from_this();
  // The reader first: a freshly started bridge has its first message waiting.
  if (!platform::startDetachedThread([self, read] { self->readFromBrowser(read); })) {
    // Every frame is still answered; only an application that goes away
    // while the browser is quiet is noticed late, at the browser's next read.
    log_(noBrowserReaderLine);
    readFromBrowser(read);
  }
  if (inputHangup && !platform::startDetachedThread([self, inputHangup] {
        if (inputHangup()) self->stopWhenInputStalls();
      })) {
    log_(noInputWatcherLine);
  }
  finished_.acquire();
  return exit().value_or(Exit::endOfInput);
}

void Bridge::readFromBrowser(const Read& read) {
  while (!stopped()) {
    // As much as the rest of the frame under way, so a large frame takes a
    // read or two instead of one per 64 KiB.
    const std::span<char> room = browserDecoder_.roomForRead(UnixSocket::readChunkSize);
    const std::size_t count = read(room);
    browserReads_.fetch_add(1, std::memory_order_relaxed);
    if (count == 0) {
      finish(Exit::endOfInput);
      return;
    }
    browserDecoder_.received(count);
    relayBrowserFrames();
  }
}

// What the browser sent before closing its input is still relayed as long as
// the reader keeps reading it.
void Bridge::stopWhenInputStalls() {
  constexpr std::chrono::milliseconds step{50};
  auto lastRead = browserReads_.load(std::memory_order_relaxed);
  auto quietSince = clock_->now();
  while (!stopped()) {
    clock_->sleepFor(step);
    const auto reads = browserReads_.load(std::memory_order_relaxed);
    const auto now = clock_->now();
    if (reads != lastRead) {
      lastRead = reads;
      quietSince = now;
    } else if (now - quietSince >= inputStallLimit) {
      if (stopped()) return;
      log_(inputStalledLine);
      finish(Exit::endOfInput);
      return;
    }
  }
}

void Bridge::receiveFromBrowser(std::string_view chunk) {
  if (stopped()) return;
  browserDecoder_.append(chunk);
  relayBrowserFrames();
}

void Bridge::relayBrowserFrames() {
  if (stopped()) return;
  // Validated and relayed where they lie in the decoder's buffer, which
  // nothing changes until the next read.
  std::vector<FrameDecoder::FrameInPlace> frames;
  const auto drained =
      browserDecoder_.drainInPlace([&frames](const FrameDecoder::FrameInPlace& frame) { frames.push_back(frame); });
  if (!drained) {
    // Frames that came before the bad header in this chunk are not relayed.
    log_(browserFrameTooLargeLine);
    reportToApp(protocolViolationCode, protocolViolationMessage, AppWrite::inOrder);
    const std::string id = makeErrorID();
    sendToBrowser(
        Envelope::errorReply(id, std::nullopt, std::nullopt, ErrorCode::tooLarge, browserFrameTooLargeMessage));
    finish(Exit::protocolViolation);
    return;
  }
  relayToApp(frames);
}

std::optional<Bridge::Exit> Bridge::exit() {
  const platform::MutexLock guard(lock_);
  return exitReason_;
}

bool Bridge::stopped() {
  return exit().has_value();
}

void Bridge::sendToBrowser(const Bytes& payload) {
  auto frame = Framing::encode(payload, Framing::maxMessageSize);
  if (!frame) {
    // Only an error reply can be this large (relayed frames are checked
    // first): an id of a few characters may hold a million combining marks.
    // Dropping the reply is better than stopping a healthy stream.
    log_("error reply of " + std::to_string(payload.size()) + " bytes is too large for the browser; not sent");
    return;
  }
  const std::string_view run = *frame;
  writeFramesToBrowser(std::span(&run, 1));
}

void Bridge::writeFramesToBrowser(std::span<const std::string_view> runs) {
  const platform::MutexLock write(browserWriteLock_);
  {
    const platform::MutexLock guard(lock_);
    if (exitReason_) return;
    writingToBrowser_ = true;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // A stop lets the run under way finish, not the ones after it.
    if (i > 0 && stopped()) break;
    if (writeToBrowser_(runs[i])) continue;
    // Queued even on the browser reader: this thread holds browserWriteLock,
    // which the application reader may be waiting for while the application
    // waits for it to read.
    reportToApp(outputFailedCode, outputFailedMessage, AppWrite::queued);
    finish(Exit::outputFailed);
    break;
  }
  {
    const platform::MutexLock guard(lock_);
    writingToBrowser_ = false;
  }
  browserWriteEnded_.notifyAll();
}

std::string Bridge::makeErrorID() {
  return errorIDs_.next(errorIDPrefix);
}

void Bridge::finish(Exit reason) {
  {
    const platform::MutexLock guard(lock_);
    if (exitReason_) return;
    exitReason_ = reason;
  }
  windDown();
}

void Bridge::stop(std::chrono::milliseconds browserWriteLimit) {
  {
    const platform::MutexLock guard(lock_);
    if (exitReason_) return;
    exitReason_ = Exit::stopped;
    // No write starts from now on; the one under way gets its time.
    clock_->waitFor(browserWriteEnded_, lock_, browserWriteLimit,
                    [this]() REQUIRES(lock_) { return !writingToBrowser_; });
  }
  windDown();
}

void Bridge::windDown() {
  appWriter_->flush(finalFlushTimeout);
  dropSession();
  finished_.release();
}

// Application side -----------------------------------------------------------

// Consecutive valid payloads of one chunk go out in one write; a rejected
// payload first lets the ones before it go, so everything happens in the
// order the browser sent it.
void Bridge::relayToApp(const std::vector<FrameDecoder::FrameInPlace>& frames) {
  std::vector<Outgoing> batch;
  for (const FrameDecoder::FrameInPlace& frame : frames) {
    if (stopped()) return;  // once stopped, nothing more goes to the application
    auto header = Envelope::validate(frame.payload);
    if (header) {
      batch.push_back({frame.frame, std::move(*header)});
      continue;
    }
    writeToApp(batch);
    batch.clear();
    if (stopped()) return;
    const EnvelopeError& error = header.error();
    log_(std::string(rejectedBrowserFramePrefix) + error.message);
    reportToApp(rawValue(error.code), rejectedBrowserFrameMessage, AppWrite::inOrder);
    const std::string id = makeErrorID();
    sendToBrowser(Envelope::errorReply(id, error));
  }
  writeToApp(batch);
}

// Each payload meets the same fate as if it were written alone: the frames
// the socket took before a failure are sent, the one it failed on is
// reported, and the ones after it try a new connection.
void Bridge::writeToApp(const std::vector<Outgoing>& batch) {
  std::size_t next = 0;
  while (next < batch.size()) {
    if (stopped()) return;
    auto session = currentOrNewSession();
    if (!session) {
      reportUnreachable(batch[next].header, session.error().description());
      ++next;
      continue;
    }
    // The batch is consecutive frames of the browser's stream, so its bytes
    // are one run of the decoder's buffer, framed as the application takes
    // them (both sides use the same header).
    const char* const first = batch[next].frame.data();
    std::vector<std::size_t> frameEnds;
    for (std::size_t i = next; i < batch.size(); ++i) {
      platform::check(i == next || batch[i].frame.data() == batch[i - 1].frame.data() + batch[i - 1].frame.size(),
                      "a batch is one run of the decoder's buffer");
      frameEnds.push_back(static_cast<std::size_t>(batch[i].frame.data() + batch[i].frame.size() - first));
    }
    const std::string_view frames(first, frameEnds.back());
    const auto written = appWriter_->write(**session, frames);
    const std::size_t accepted = written ? frames.size() : written.error().bytesWritten;
    std::size_t sent = next;
    while (sent < batch.size() && frameEnds[sent - next] <= accepted) ++sent;
    for (std::size_t i = next; i < sent; ++i) {
      const EnvelopeHeader& header = batch[i].header;
      if (header.kind == EnvelopeKind::hello && !header.re) {
        const platform::MutexLock guard(lock_);
        // Only if the session is still current: a dropped one starts disarmed.
        if (session_ == *session) helloRelayed_ = true;
      }
    }
    if (written) return;
    const FailedSend failed{batch[sent].header, written.error()};
    sessionEnded(*session, AppSession::endOf(written.error()), &failed);
    next = sent + 1;
  }
}

void Bridge::reportUnreachable(const EnvelopeHeader& header, std::string_view failure) {
  dropSession();
  if (stopped()) return;  // the connection was made or lost while stopping
  AppFailures::logUnavailable(log_, failure);
  if (header.re) return;  // a reply: nobody waits for an answer
  sendToBrowser(AppFailures::notRunningReply(makeErrorID(), header));
}

std::expected<std::shared_ptr<AppSession>, AppUnavailable> Bridge::currentOrNewSession() {
  {
    const platform::MutexLock guard(lock_);
    if (session_) return session_;
  }
  auto connected = connector_->connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  auto session = AppSession::make(std::move(*connected), SendStallRule{clock_, appSendStallLimit, std::nullopt});
  bool stored = false;
  {
    const platform::MutexLock guard(lock_);
    if (!exitReason_) {
      session_ = session;
      stored = true;
    }
  }
  if (!stored) {
    // Stopped while connecting: nobody will read or close this one.
    session->close();
    return std::unexpected(AppUnavailable{"the bridge has stopped"});
  }
  log_(connectedLine);
  if (!platform::startDetachedThread([self = shared_from_this(), session] { self->readFromApp(session); })) {
    // Nobody would read the application's answers: the caller drops the
    // session and answers the browser as for any unreachable application.
    return std::unexpected(AppUnavailable{std::string(noAppReaderFailure)});
  }
  return session;
}

void Bridge::dropSession() {
  std::shared_ptr<AppSession> dropped;
  {
    const platform::MutexLock guard(lock_);
    dropped = std::move(session_);
    session_.reset();
    helloRelayed_ = false;
  }
  if (dropped) dropped->close();
}

bool Bridge::dropIfCurrent(const std::shared_ptr<AppSession>& session) {
  {
    const platform::MutexLock guard(lock_);
    if (session_ != session) return false;
    session_.reset();
    helloRelayed_ = false;
  }
  session->close();
  return true;
}

void Bridge::readFromApp(const std::shared_ptr<AppSession>& session) {
  std::vector<std::string_view> browserRuns;
  const AppSession::End end =
      session->read([&](const FrameDecoder::FrameInPlace& frame) { relayToBrowser(frame, session, browserRuns); },
                    [&](bool overLimit) {
                      if (overLimit) log_(appFrameOverReadLimitLine);
                      if (!browserRuns.empty()) writeFramesToBrowser(browserRuns);
                      browserRuns.clear();
                    });
  sessionEnded(session, end);
}

// The bridge's rule. The application closed its end, sent a frame over the
// limit, or a read failed: the bridge exits (appDisconnected). A send failed
// or stalled: the session is dropped, the frame it carried is answered "not
// running" (unless a reply), and the next payload connects anew. The owner
// ended it (the bridge dropped it, or closed it while stopping): nothing
// more. The first end the bridge acts on decides: a session already dropped
// (and maybe replaced) ends silently when its reader notices, and a send
// that fails once the reader has stopped the bridge answers nobody.
void Bridge::sessionEnded(const std::shared_ptr<AppSession>& session, AppSession::End end,
                          const FailedSend* failedSend) {
  switch (end) {
    case AppSession::End::closed:
    case AppSession::End::overLimit:
    case AppSession::End::readFailed:
      if (!dropIfCurrent(session)) return;
      log_(appDisconnectedLine);
      finish(Exit::appDisconnected);
      return;
    case AppSession::End::sendFailed:
    case AppSession::End::stalled:
      platform::check(failedSend != nullptr, "a send's end comes with the send");
      reportUnreachable(failedSend->header, failedSend->failure.description());
      return;
    case AppSession::End::interrupted: return;
  }
}

void Bridge::relayToBrowser(const FrameDecoder::FrameInPlace& frame, const std::shared_ptr<AppSession>& session,
                            std::vector<std::string_view>& browserRuns) {
  const std::string_view payload = frame.payload.bytes();
  const auto header = Envelope::validate(frame.payload);
  if (!header) {
    postToApp(session, AppFailures::rejectAppFrame(log_, header.error(), makeErrorID()));
    reportToApp(appFrameRejectedCode, appFrameRejectedMessage, AppWrite::queued);
    return;
  }
  if (payload.size() <= static_cast<std::size_t>(Framing::maxMessageSize)) {
    // Passed on as it came: the same header frames it for the browser.
    if (!browserRuns.empty() && browserRuns.back().data() + browserRuns.back().size() == frame.frame.data()) {
      browserRuns.back() = std::string_view(browserRuns.back().data(), browserRuns.back().size() + frame.frame.size());
    } else {
      browserRuns.push_back(frame.frame);
    }
    return;
  }
  log_("app frame " + header->id + " is " + std::to_string(payload.size()) + " bytes; not forwarded");
  const std::string id = makeErrorID();
  postToApp(session, Envelope::errorReply(id, header->id, header->kind, ErrorCode::tooLarge, useChunkMessage));
  reportToApp(appFrameTooLargeCode, appFrameTooLargeMessage, AppWrite::queued);
}

void Bridge::reportToApp(std::string_view code, std::string_view message, AppWrite how) {
  std::shared_ptr<AppSession> session;
  {
    const platform::MutexLock guard(lock_);
    if (!session_ || !helloRelayed_ || diagnosticsSent_ >= maxDiagnostics) return;
    session = session_;
    ++diagnosticsSent_;
  }
  const nlohmann::json body = {
      {"source", "bridge"}, {"browser", "other"}, {"code", code}, {"message", message}, {"count", 1},
  };
  const std::string id = makeErrorID();
  const Bytes payload = Envelope::make(id, std::nullopt, EnvelopeKind::diagnostic, body);
  if (how == AppWrite::queued) {
    postToApp(session, payload);
    return;
  }
  // A diagnostic is small: framing succeeds. A failure to send it is ignored.
  if (auto frame = Framing::encode(payload, Framing::maxMessageSize)) (void)appWriter_->write(*session, *frame);
}

void Bridge::postToApp(const std::shared_ptr<AppSession>& session, const Bytes& payload) {
  auto frame = Framing::encode(payload, Framing::maxMessageSize);
  if (frame && appWriter_->post(session, std::move(*frame)) == AppWriter::Posted::noThread) log_(noAppWriterLine);
}

}  // namespace velmora
