#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "core/session/AppConnector.h"

namespace velmora::testing {

// An in-memory AppChannel: the test plays the application. deliver() queues
// bytes for receive(); frames the code under test sends are collected.
class FakeChannel final : public AppChannel {
 public:
  std::expected<void, SendFailure> send(std::string_view bytes) override {
    std::unique_lock guard(lock_);
    if (stalled_) {
      ++stalledSends_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return closed_ || interrupted_; });
    }
    if (closed_) return std::unexpected(writeFailure(EBADF));
    if (failSends_ || interrupted_) return std::unexpected(writeFailure(EPIPE));
    sent_.append(bytes);
    changed_.notify_all();
    return {};
  }

  // Hands out the delivered chunks in order, each one whole when it fits.
  std::size_t receiveInto(std::span<char> into) override {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return !incoming_.empty() || ended_ || readsFail_ || closed_ || interrupted_; });
    if (closed_ || interrupted_ || incoming_.empty() || into.empty()) return 0;
    const Bytes& front = incoming_.front();
    const std::size_t count = std::min(front.size() - frontTaken_, into.size());
    std::copy_n(front.data() + frontTaken_, count, into.data());
    frontTaken_ += count;
    if (frontTaken_ == front.size()) {
      incoming_.pop_front();
      frontTaken_ = 0;
    }
    return count;
  }

  bool receiveFailed() const override {
    std::lock_guard guard(lock_);
    return readsFail_ && incoming_.empty();
  }

  void close() override {
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  void interrupt() override {
    std::lock_guard guard(lock_);
    interrupted_ = true;
    changed_.notify_all();
  }

  // The application writes `bytes` (any chunk of its stream).
  void deliver(Bytes bytes) {
    std::lock_guard guard(lock_);
    if (bytes.empty()) return;  // a stream has no empty reads
    incoming_.push_back(std::move(bytes));
    changed_.notify_all();
  }

  // Delivered chunks not yet read in full.
  std::size_t undelivered() {
    std::lock_guard guard(lock_);
    return incoming_.size();
  }

  // The application closes its end: receive() returns nothing once drained.
  void endStream() {
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  // Reading fails once the chunks delivered so far are read.
  void failReads() {
    std::lock_guard guard(lock_);
    readsFail_ = true;
    changed_.notify_all();
  }

  void failSends() {
    std::lock_guard guard(lock_);
    failSends_ = true;
  }

  // The application stops reading: every send blocks until the channel is
  // closed or interrupted.
  void stallSends() {
    std::lock_guard guard(lock_);
    stalled_ = true;
  }

  // Waits until a send is blocked by stallSends().
  bool waitForStalledSend(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return stalledSends_ > 0; });
  }

  bool closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }

  // The payloads of the complete frames sent so far.
  std::vector<Bytes> sentPayloads() {
    std::lock_guard guard(lock_);
    return payloadsOf(sent_);
  }

  // Waits until at least `count` frames were sent; returns them.
  std::vector<Bytes> waitForPayloads(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [&] { return payloadsOf(sent_).size() >= count; });
    return payloadsOf(sent_);
  }

 private:
  // A failed send as a socket reports it: "write" and the system's error.
  static SendFailure writeFailure(int errorNumber) { return {platform::SystemError{"write", errorNumber}}; }

  static std::vector<Bytes> payloadsOf(const Bytes& stream) {
    FrameDecoder decoder(1 << 30);
    decoder.append(stream);
    std::vector<Bytes> payloads;
    (void)decoder.drain([&](Bytes payload) { payloads.push_back(std::move(payload)); });
    return payloads;
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Bytes> incoming_;
  std::size_t frontTaken_ = 0;  // bytes of incoming_.front() already received
  Bytes sent_;
  bool ended_ = false;
  bool closed_ = false;
  bool interrupted_ = false;
  bool failSends_ = false;
  bool readsFail_ = false;
  bool stalled_ = false;
  int stalledSends_ = 0;
};

// Hands out prepared channels in order; with none left, fails with
// `unavailableText`.
class FakeConnector final : public AppConnector {
 public:
  explicit FakeConnector(std::string unavailableText = "app not reachable at /fake.sock: connect: No such file")
      : unavailableText_(std::move(unavailableText)) {}

  std::shared_ptr<FakeChannel> prepareChannel() {
    auto channel = std::make_shared<FakeChannel>();
    std::lock_guard guard(lock_);
    ready_.push_back(channel);
    return channel;
  }

  std::expected<std::shared_ptr<AppChannel>, AppUnavailable> connect() const override {
    std::lock_guard guard(lock_);
    ++connects_;
    if (ready_.empty()) return std::unexpected(AppUnavailable{unavailableText_});
    auto channel = ready_.front();
    ready_.pop_front();
    return channel;
  }

  int connects() const {
    std::lock_guard guard(lock_);
    return connects_;
  }

 private:
  std::string unavailableText_;
  mutable std::mutex lock_;
  mutable std::deque<std::shared_ptr<FakeChannel>> ready_;
  mutable int connects_ = 0;
};

}  // namespace velmora::testing
