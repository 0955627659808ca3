#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/ErrorCode.h"
#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

namespace ProtocolVersion {
// The version every envelope this system writes carries in "v".
inline constexpr std::int64_t current = 1;
}  // namespace ProtocolVersion

// What a valid envelope's header holds; the relays act on nothing else.
struct EnvelopeHeader {
  std::int64_t v = 0;
  std::string id;
  std::optional<std::string> re;  // absent when "re" is missing or null
  std::string kind;

  friend bool operator==(const EnvelopeHeader&, const EnvelopeHeader&) = default;
};

// Why a payload is not an envelope, with what could be read of its sender's
// "id" and "kind" so the rejection can still answer the sender's request.
struct EnvelopeError {
  ErrorCode code = ErrorCode::badEnvelope;
  std::string message;              // the rejection's "err.message"
  std::optional<std::string> id;    // "id" when a string of 1 to 128 characters
  std::optional<std::string> kind;  // "kind" whenever it is a string

  std::string description() const { return message; }

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// Reading and writing envelopes: JSON objects with a header ("v", "id", "re",
// "kind"), a "body" object and optional "err" and "chunk" objects. Pure
// functions, safe on any number of threads. The wire format is described in
// VelmoraWire/wire-format.md.
namespace Envelope {

inline constexpr std::size_t maxIDLength = 128;   // characters (grapheme clusters)
inline constexpr std::size_t maxKindLength = 64;  // UTF-8 bytes
inline constexpr std::string_view kindPattern = R"(^[a-z][a-z0-9_]*(\.[a-z][a-z0-9_]*)+$)";

// The rejection messages, in the order the checks run.
inline constexpr std::string_view notAnObjectMessage = "frame is not a JSON object";
inline constexpr std::string_view badVersionMessage = "v must be a positive integer";
inline constexpr std::string_view badIDMessage = "id must be a 1\u2013128 character string";
inline constexpr std::string_view badKindMessage = "kind must look like area.action";
inline constexpr std::string_view badBodyMessage = "body must be an object";
inline constexpr std::string_view badReMessage = "re must be a string";
inline constexpr std::string_view badChunkMessage = "chunk must be {seq, total, ref} with 0 <= seq < total";
inline constexpr std::string_view badErrMessage = "err must be {code, message}";

// The rejection of a payload for which the memory to check it could not be
// had (code tooLarge).
inline constexpr std::string_view tooLargeToCheckMessage = "frame too large to check";

// Payloads up to this size are parsed by the fast parser, which keeps about
// 13 bytes per byte; larger ones (which no relay passes on, only answers)
// are scanned where they lie, at a small fraction of their size.
inline constexpr std::size_t largestParsedPayload = 1048576;

// The kind written by errorReply when the request's kind is missing or invalid.
inline constexpr std::string_view fallbackErrorKind = "bridge.error";

// The header of `payload` when it is a valid envelope, else the first rule it
// breaks. Never throws; when the memory to check it cannot be had, the
// payload is refused with tooLargeToCheckMessage. A payload with payloadPadding spare capacity is
// parsed in place; others are copied once.
[[nodiscard]] std::expected<EnvelopeHeader, EnvelopeError> validate(const Bytes& payload);
// The same for a payload read where it lies, in a receive buffer say.
[[nodiscard]] std::expected<EnvelopeHeader, EnvelopeError> validate(PaddedView payload);

// validate()'s answer by the scan it uses for payloads over
// largestParsedPayload, for a payload of any size read where it lies,
// without padding.
[[nodiscard]] std::expected<EnvelopeHeader, EnvelopeError> validateByScan(std::string_view payload);

// True when `kind` has 1 to 64 bytes and matches kindPattern (the whole
// text; a final line feed is not excused).
bool isValidKind(std::string_view kind);

// The "err" member of an error envelope.
struct Err {
  ErrorCode code;
  std::string message;
};

// The bytes of an envelope: compact JSON, members of every object sorted by
// name, "/" unescaped. Validates nothing. `body` must be a JSON object.
Bytes make(std::string_view id, const std::optional<std::string>& re, std::string_view kind, const nlohmann::json& body,
           const std::optional<Err>& err = std::nullopt);

// An error reply with an empty body; `kind` is kept only when it is valid,
// otherwise the reply's kind is "bridge.error".
Bytes errorReply(std::string_view id, const std::optional<std::string>& re, const std::optional<std::string>& kind,
                 ErrorCode code, std::string_view message);

// The error reply to an envelope that validation refused: to its id and kind,
// where they could be read, with the refusal's code and message.
Bytes errorReply(std::string_view id, const EnvelopeError& refusal);

}  // namespace Envelope

}  // namespace velmora
