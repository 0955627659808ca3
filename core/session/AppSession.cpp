#include "core/session/AppSession.h"

namespace velmora {

std::shared_ptr<AppSession> AppSession::make(std::shared_ptr<AppChannel> channel, SendStallRule sendRule) {
  return std::shared_ptr<AppSession>(new AppSession(std::move(channel), std::move(sendRule)));
}

std::expected<void, AppChannel::SendFailure> AppSession::send(std::string_view bytes) {
  // A send that would begin once the deadline has come has every byte still
  // to go: the rule has cut it already.
  if (sendRule_.deadline && sendRule_.clock->now() >= *sendRule_.deadline) {
    const AppChannel::SendFailure cut{std::nullopt, 0};
    ended(endOf(cut));
    return std::unexpected(cut);
  }
  auto sent = sendRule_.limitsSends() ? channel_->sendWithin(bytes, sendRule_) : channel_->send(bytes);
  if (!sent) ended(endOf(sent.error()));
  return sent;
}

void AppSession::interrupt() {
  ownerEnded();
  channel_->interrupt();
}

void AppSession::close() {
  ownerEnded();
  channel_->close();
}

std::optional<AppSession::End> AppSession::end() const {
  const platform::MutexLock guard(endLock_);
  return end_;
}

void AppSession::ended(End end) {
  const platform::MutexLock guard(endLock_);
  if (!end_) end_ = end;
}

AppSession::End AppSession::readEnded(End seen) {
  const platform::MutexLock guard(endLock_);
  if (!end_) end_ = seen;
  return interrupted_ ? End::interrupted : seen;
}

void AppSession::ownerEnded() {
  const platform::MutexLock guard(endLock_);
  if (!end_) end_ = End::interrupted;
  interrupted_ = true;
}

}  // namespace velmora
