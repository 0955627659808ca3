#include "core/session/AppFailures.h"

#include "core/session/AppUnavailable.h"

namespace velmora::AppFailures {
namespace {

constexpr std::string_view unavailablePrefix = "app unavailable: ";
constexpr std::string_view rejectedFramePrefix = "rejected app frame: ";

}  // namespace

void logUnavailable(const Log& log, std::string_view reason) {
  log(std::string(unavailablePrefix).append(reason));
}

Bytes notRunningReply(std::string_view id, const EnvelopeHeader& request) {
  return Envelope::errorReply(id, request.id, request.kind, ErrorCode::appUnavailable,
                              AppUnavailable::notRunningMessage);
}

Bytes rejectAppFrame(const Log& log, const EnvelopeError& error, std::string_view id) {
  log(std::string(rejectedFramePrefix).append(error.message));
  return Envelope::errorReply(id, error);
}

}  // namespace velmora::AppFailures
