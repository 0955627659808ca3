#include "safari-relay/ChannelDeadlines.h"

namespace velmora {

ChannelDeadlines::ChannelDeadlines(std::shared_ptr<const platform::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {
  thread_ = std::thread([state = state_] { watch(state); });
}

ChannelDeadlines::~ChannelDeadlines() {
  std::map<Ticket, std::shared_ptr<AppChannel>> dropped;  // released outside the lock
  {
    const platform::MutexLock guard(state_->lock);
    state_->stopping = true;
    dropped.swap(state_->armed);
  }
  state_->changed.notifyAll();
  thread_.join();
}

ChannelDeadlines::Ticket ChannelDeadlines::arm(std::shared_ptr<AppChannel> channel, TimePoint deadline) {
  bool sooner = false;
  Ticket ticket;
  {
    const platform::MutexLock guard(state_->lock);
    ticket = {deadline, state_->nextSerial++};
    state_->armed.emplace(ticket, std::move(channel));
    sooner = deadline < state_->wakeAt;
  }
  // The watch only needs waking when it now has to wake up sooner.
  if (sooner) state_->changed.notifyOne();
  return ticket;
}

void ChannelDeadlines::disarm(const Ticket& ticket) {
  std::shared_ptr<AppChannel> released;
  {
    const platform::MutexLock guard(state_->lock);
    const auto found = state_->armed.find(ticket);
    if (found == state_->armed.end()) return;
    released = std::move(found->second);
    state_->armed.erase(found);
  }
  // `released` may be the last reference: the channel goes away here,
  // outside the lock.
}

void ChannelDeadlines::watch(const std::shared_ptr<State>& state) {
  platform::MutexLock guard(state->lock);
  while (!state->stopping) {
    const TimePoint now = state->clock->now();
    if (!state->armed.empty()) {
      const auto first = state->armed.begin();
      if (first->first.first <= now) {
        std::shared_ptr<AppChannel> expired = std::move(first->second);
        state->armed.erase(first);
        guard.unlock();
        try {
          expired->interrupt();
        } catch (...) {
          // A channel that cannot be interrupted still meets its deadline in
          // the exchange's own waits; the watch goes on for the others.
        }
        expired.reset();
        guard.lock();
        continue;
      }
      state->wakeAt = first->first.first;
    } else if (state->wakeAt <= now) {
      state->wakeAt = TimePoint::max();
    }
    // With nothing armed the watch keeps the wake-up it had: the deadlines
    // of later exchanges mostly lie beyond it, so arming them needs no
    // notification.
    if (state->wakeAt == TimePoint::max()) {
      state->changed.wait(state->lock);
    } else {
      (void)state->clock->waitUntil(state->changed, state->lock, state->wakeAt);
    }
  }
}

}  // namespace velmora
