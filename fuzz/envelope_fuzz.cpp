// Envelope validation, error replies and the JSON reading path on any
// payload: an accepted envelope keeps its header through a round trip
// through the JSON reader and writer, and every error reply the relays would
// send for a payload is itself a valid envelope answering it (or, past the
// browser's limit, is not sent at all). The scan that checks payloads too
// large to parse gives every payload the parser's answer.
#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/Framing.h"
#include "fuzz/Invariant.h"

namespace velmora {
namespace {

constexpr std::string_view replyID = "b-1";

// The reply must answer `re`, keep a valid kind and fall back otherwise.
void checkErrorReply(const std::optional<std::string>& re, const std::optional<std::string>& kind,
                     std::string_view message) {
  const Bytes reply = Envelope::errorReply(replyID, re, kind, ErrorCode::badEnvelope, message);
  // Too long to frame for the browser: the relays log it and send nothing.
  if (!Framing::encode(reply, Framing::maxMessageSize)) return;
  const auto header = Envelope::validate(paddedBytes(reply));
  fuzz::require(header.has_value(), "an error reply is a valid envelope");
  fuzz::require(header->id == replyID && header->re == re, "an error reply answers the request's id");
  const bool kindKept = kind && Envelope::isValidKind(*kind);
  fuzz::require(header->kind == (kindKept ? *kind : Envelope::fallbackErrorKind), "an error reply keeps a valid kind");
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const Bytes payload = paddedBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto header = Envelope::validate(payload);
  fuzz::require(Envelope::validateByScan(payload) == header, "the scan answers as the parser");
  if (!header) {
    const EnvelopeError& error = header.error();
    checkErrorReply(error.id, error.kind, error.message);
    return 0;
  }

  const auto value = readJson(payload);
  fuzz::require(value.has_value(), "an accepted envelope reads as JSON");
  Bytes written;
  try {
    written = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    fuzz::require(false, "what the reader returns can be written");
  }
  const auto again = Envelope::validate(paddedBytes(written));
  fuzz::require(again.has_value(), "an accepted envelope re-validates after a round trip");
  fuzz::require(*again == *header, "a round trip keeps the header");

  checkErrorReply(header->id, header->kind, Envelope::badKindMessage);
  return 0;
}
