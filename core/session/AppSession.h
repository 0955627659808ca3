#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "core/session/AppChannel.h"
#include "core/session/SendStallRule.h"
#include "platform/threads/Mutex.h"

namespace velmora {

// One connection to the desktop application, from the connect that opened
// it to its end: the channel, the one loop that reads the application's
// frames, the one stall rule its sends go out under, and why it ended. The
// relays on either side (Bridge, and the Safari relay's FrameReader) only
// decide what each end means to them.
//
// A session ends once: the application closed its end (closed), sent a
// header over maxFrameSize (overLimit), a read failed (readFailed), a send
// failed (sendFailed), the application stopped taking a send for longer
// than the rule allows (stalled), or its owner interrupted or closed it
// (interrupted). The first of these is its end; what happens after it (the
// reader seeing the stream end, say) does not change it. Each relay turns
// an end into what it means there in one function (Bridge::sessionEnded,
// SafariRelay::sessionEnded).
//
// Made by make(); shared by the threads that use it and compared by
// identity. One thread at a time reads (read()); senders are serialised by
// the caller (AppWriter, or the one thread of an exchange); any thread may
// interrupt(), close() or ask end().
class AppSession {
 public:
  enum class End { closed, overLimit, readFailed, sendFailed, stalled, interrupted };

  // The end a failed send means: stalled when the rule cut it.
  static End endOf(const AppChannel::SendFailure& failure) {
    return failure.stalled() ? End::stalled : End::sendFailed;
  }

  // The application may send frames far larger than the browser stream
  // takes (a batch of cookies, a long list); a larger announced length means
  // a broken stream, and reading stops.
  static constexpr std::int64_t maxFrameSize = Framing::maxAppMessageSize;

  static std::shared_ptr<AppSession> make(std::shared_ptr<AppChannel> channel, SendStallRule sendRule = {});

  AppSession(const AppSession&) = delete;
  AppSession& operator=(const AppSession&) = delete;

  // Writes every byte under the session's stall rule, or fails as the
  // channel does, which ends the session (endOf the failure). A send asked
  // for once the rule's deadline has come writes nothing and is stalled.
  [[nodiscard]] std::expected<void, AppChannel::SendFailure> send(std::string_view bytes);

  // Reads the application's frames until the stream ends and returns how
  // reading ended: interrupted once the owner interrupted or closed the
  // session, else what ended the stream (closed, overLimit, readFailed),
  // even after a failed send ended the session first; end() keeps the first. `onFrame(const
  // FrameDecoder::FrameInPlace&)` is told each whole frame where it lies in the session's buffer (the views stay valid
  // until `afterChunk`); `afterChunk(bool overLimit)` is told once the frames of one read have been handed out, and
  // whether a header over the limit came after them (reading then ends). Called once, by the thread that reads.
  template <typename OnFrame, typename AfterChunk>
  End read(OnFrame&& onFrame, AfterChunk&& afterChunk) {
    FrameDecoder decoder(maxFrameSize);
    for (;;) {
      // As much as the rest of the frame under way, so a large frame takes a
      // read or two instead of one per 64 KiB.
      const std::size_t count = channel_->receiveInto(decoder.roomForRead(UnixSocket::readChunkSize));
      if (count == 0) return readEnded(channel_->receiveFailed() ? End::readFailed : End::closed);
      decoder.received(count);
      // A length over the limit ends reading: the stream cannot be trusted any more.
      const bool overLimit = !decoder.drainInPlace(onFrame);
      afterChunk(overLimit);
      if (overLimit) return readEnded(End::overLimit);
    }
  }

  // Ends reading (and the session, as interrupted) without releasing the
  // connection; close() is still needed.
  void interrupt();
  // Ends the connection (and the session, as interrupted). A second call
  // does nothing.
  void close();

  // Why the session ended, or nothing while it lasts.
  std::optional<End> end() const;

 private:
  AppSession(std::shared_ptr<AppChannel> channel, SendStallRule sendRule)
      : channel_(std::move(channel)), sendRule_(std::move(sendRule)) {}

  // Records `end` unless the session already ended.
  void ended(End end);
  // Records `seen`, the end of the stream, likewise; how reading ended.
  End readEnded(End seen);
  // Records that the owner interrupted or closed the session.
  void ownerEnded();

  const std::shared_ptr<AppChannel> channel_;
  const SendStallRule sendRule_;
  mutable platform::Mutex endLock_;
  std::optional<End> end_ GUARDED_BY(endLock_);
  bool interrupted_ GUARDED_BY(endLock_) = false;  // by the owner: interrupt() or close()
};

}  // namespace velmora
