#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "VelmoraWire/framing/Bytes.h"
#include "platform/system/UniqueFd.h"

namespace velmora::bench {

// The application's side of a benchmark: listens on `path`, accepts every
// connection on a thread of its own and, per the mode set before each
// measurement, echoes what it reads, swallows it, or answers the first bytes
// with a burst of frames. Lives until the process ends (its threads are
// detached).
class BenchApp {
 public:
  enum class Mode { echo, sink, source };

  explicit BenchApp(std::string path);

  void setMode(Mode mode, Bytes burst = {}, int burstCount = 0);

  // Waits until the application has read `bytes` bytes since the mode was set.
  bool waitForReceived(std::uint64_t bytes, std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void acceptLoop();
  void serve(int fd);

  std::string path_;
  platform::UniqueFd listener_;
  std::mutex lock_;
  std::condition_variable changed_;
  Mode mode_ = Mode::echo;
  Bytes burst_;
  int burstCount_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace velmora::bench
