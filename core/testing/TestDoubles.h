#pragma once

#include <atomic>
#include <functional>

#include "VelmoraWire/trust/PeerVerifier.h"
#include "core/session/AppLauncher.h"

namespace velmora::testing {

// Counts launches and runs an optional action on each.
class CountingLauncher final : public AppLauncher {
 public:
  explicit CountingLauncher(std::function<void()> onLaunch = {}) : onLaunch_(std::move(onLaunch)) {}
  void launch() const override {
    ++launches_;
    if (onLaunch_) onLaunch_();
  }
  int launches() const { return launches_; }

 private:
  std::function<void()> onLaunch_;
  mutable std::atomic<int> launches_ = 0;
};

// Gives the same answer for every peer and remembers how often it was asked.
class FixedVerifier final : public PeerVerifier {
 public:
  explicit FixedVerifier(bool answer) : answer_(answer) {}
  bool isTrusted(int) const override {
    ++questions_;
    return answer_;
  }
  int questions() const { return questions_; }

 private:
  bool answer_;
  mutable std::atomic<int> questions_ = 0;
};

}  // namespace velmora::testing
