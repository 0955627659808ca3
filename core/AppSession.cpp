#include "core/AppSession.h"

#include <cerrno>

namespace velmora {

std::shared_ptr<AppSession> AppSession::make(std::shared_ptr<AppChannel> channel, SendStallRule sendRule) {
  return std::shared_ptr<AppSession>(new AppSession(std::move(channel), std::move(sendRule)));
}

std::expected<void, AppChannel::SendFailure> AppSession::send(std::string_view bytes) {
  // A send that would begin once the deadline has come has every byte still
  // to go: the rule has cut it already.
  if (sendRule_.deadline && sendRule_.clock->now() >= *sendRule_.deadline) {
    ended(End::stalled);
    return std::unexpected(AppChannel::SendFailure{platform::SystemError{"write", ETIMEDOUT}.description(), 0, true});
  }
  auto sent = sendRule_.limitsSends() ? channel_->sendWithin(bytes, sendRule_) : channel_->send(bytes);
  if (!sent && sent.error().stalled) ended(End::stalled);
  return sent;
}

void AppSession::interrupt() {
  ended(End::interrupted);
  channel_->interrupt();
}

void AppSession::close() {
  ended(End::interrupted);
  channel_->close();
}

std::optional<AppSession::End> AppSession::end() const {
  const platform::MutexLock guard(endLock_);
  return end_;
}

AppSession::End AppSession::ended(End end) {
  const platform::MutexLock guard(endLock_);
  if (!end_) end_ = end;
  return *end_;
}

}  // namespace velmora
