#include "bench/BenchApp.h"

#include <memory>
#include <thread>

#include "VelmoraWire/socket/UnixSocket.h"

namespace velmora::bench {

BenchApp::BenchApp(std::string path) : path_(std::move(path)), listener_(std::move(*UnixSocket::listen(path_, 16))) {
  std::thread([this] { acceptLoop(); }).detach();
}

void BenchApp::setMode(Mode mode, Bytes burst, int burstCount) {
  std::lock_guard guard(lock_);
  mode_ = mode;
  burst_ = std::move(burst);
  burstCount_ = burstCount;
  received_ = 0;
}

bool BenchApp::waitForReceived(std::uint64_t bytes, std::chrono::seconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] { return received_ >= bytes; });
}

void BenchApp::acceptLoop() {
  for (;;) {
    auto connection = UnixSocket::accept(listener_.get());
    if (!connection) return;
    std::thread([this, fd = std::make_shared<platform::UniqueFd>(std::move(*connection))] {
      serve(fd->get());
    }).detach();
  }
}

void BenchApp::serve(int fd) {
  bool burstSent = false;
  while (auto bytes = UnixSocket::read(fd, 1 << 20)) {
    Mode mode;
    Bytes burst;
    int count = 0;
    {
      std::lock_guard guard(lock_);
      received_ += bytes->size();
      mode = mode_;
      if (mode == Mode::source && !burstSent) {
        burst = burst_;
        count = burstCount_;
      }
    }
    changed_.notify_all();
    if (mode == Mode::echo && !UnixSocket::writeAll(fd, *bytes)) return;
    if (mode == Mode::source && !burstSent) {
      burstSent = true;
      for (int i = 0; i < count; ++i) {
        if (!UnixSocket::writeAll(fd, burst)) return;
      }
    }
  }
}

}  // namespace velmora::bench
