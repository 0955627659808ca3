#include "core/AppSession.h"

namespace velmora {

std::shared_ptr<AppSession> AppSession::make(std::shared_ptr<AppChannel> channel, SendStallRule sendRule) {
  return std::shared_ptr<AppSession>(new AppSession(std::move(channel), std::move(sendRule)));
}

std::expected<void, AppChannel::SendFailure> AppSession::send(std::string_view bytes) {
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
