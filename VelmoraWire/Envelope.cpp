#include "VelmoraWire/Envelope.h"

#include <cassert>
#include <cmath>
#include <regex>

#include <simdjson.h>

#include "VelmoraWire/Unicode.h"
#include "VelmoraWire/WideNumbers.h"

namespace velmora::Envelope {
namespace {

static_assert(payloadPadding >= simdjson::SIMDJSON_PADDING);

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Nesting the validator accepts; the slow path for wide numbers keeps to it too.
constexpr std::size_t maxDepth = simdjson::DEFAULT_MAX_DEPTH;

// A parser keeps the buffers of the largest document it has read (about
// 13 bytes per input byte). Refilling them costs far more than parsing, so a
// thread keeps large buffers while large documents keep coming, and starts
// from a fresh parser when a small document follows a large one.
constexpr std::size_t retainedParserCapacity = 8 * 1024 * 1024;

simdjson::dom::parser& threadParser(std::size_t nextDocumentSize) {
  thread_local simdjson::dom::parser parser;
  if (parser.capacity() > retainedParserCapacity && nextDocumentSize <= retainedParserCapacity) {
    parser = simdjson::dom::parser();
  }
  return parser;
}

std::optional<element> member(const object& value, std::string_view name) {
  auto found = value.at_key(name);
  if (found.error()) return std::nullopt;
  return found.value_unsafe();
}

bool isNull(const std::optional<element>& value) { return !value || value->is_null(); }

std::optional<std::string_view> stringValue(const std::optional<element>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_string().value_unsafe();
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && Unicode::graphemeClusterCount(text, maxIDLength) <= maxIDLength;
}

// The integer rule: a JSON number without fractional part whose magnitude is
// below 1e15, read as a double first whatever its written form.
std::optional<std::int64_t> integer(const std::optional<element>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  double d = 0;
  switch (value->type()) {
    case element_type::INT64: d = static_cast<double>(value->get_int64().value_unsafe()); break;
    case element_type::UINT64: d = static_cast<double>(value->get_uint64().value_unsafe()); break;
    default: d = value->get_double().value_unsafe(); break;
  }
  if (std::round(d) != d || !(std::fabs(d) < 1e15)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool isValidChunk(const element& value) {
  if (!value.is_object()) return false;
  const object chunk = value.get_object().value_unsafe();
  const auto seq = integer(member(chunk, "seq"));
  const auto total = integer(member(chunk, "total"));
  return seq && total && stringValue(member(chunk, "ref")) && *total > 0 && *seq >= 0 && *seq < *total;
}

bool isValidErr(const element& value) {
  if (!value.is_object()) return false;
  return stringValue(member(value.get_object().value_unsafe(), "code")).has_value();
}

EnvelopeError rejection(std::string_view message, std::optional<std::string> id = std::nullopt,
                        std::optional<std::string> kind = std::nullopt) {
  return EnvelopeError{ErrorCode::badEnvelope, std::string(message), std::move(id), std::move(kind)};
}

// The checks after parsing, in their fixed order.
std::expected<EnvelopeHeader, EnvelopeError> validateObject(const object& root) {
  const auto id = stringValue(member(root, "id"));
  const auto kind = stringValue(member(root, "kind"));
  std::optional<std::string> errorID;
  if (id && isIdentifier(*id)) errorID.emplace(*id);
  std::optional<std::string> errorKind;
  if (kind) errorKind.emplace(*kind);
  const auto reject = [&](std::string_view message) {
    return std::unexpected(rejection(message, errorID, errorKind));
  };

  const auto v = integer(member(root, "v"));
  if (!v || *v < 1) return reject(badVersionMessage);
  if (!errorID) return reject(badIDMessage);
  if (!kind || !isValidKind(*kind)) return reject(badKindMessage);
  const auto body = member(root, "body");
  if (!body || !body->is_object()) return reject(badBodyMessage);

  std::optional<std::string> re;
  if (const auto reValue = member(root, "re"); !isNull(reValue)) {
    const auto text = stringValue(reValue);
    if (!text || !isIdentifier(*text)) return reject(badReMessage);
    re.emplace(*text);
  }
  if (const auto chunk = member(root, "chunk"); !isNull(chunk) && !isValidChunk(*chunk)) {
    return reject(badChunkMessage);
  }
  if (const auto err = member(root, "err"); !isNull(err) && !isValidErr(*err)) {
    return reject(badErrMessage);
  }
  return EnvelopeHeader{*v, std::move(*errorID), std::move(re), std::move(*errorKind)};
}

std::expected<EnvelopeHeader, EnvelopeError> validateParsed(simdjson::simdjson_result<element> parsed) {
  if (parsed.error() || !parsed.value_unsafe().is_object()) {
    return std::unexpected(rejection(notAnObjectMessage));
  }
  return validateObject(parsed.value_unsafe().get_object().value_unsafe());
}

bool startsWithByteOrderMark(const Bytes& payload) { return payload.starts_with("\xEF\xBB\xBF"); }

}  // namespace

std::expected<EnvelopeHeader, EnvelopeError> validate(const Bytes& payload) {
  if (startsWithByteOrderMark(payload)) return std::unexpected(rejection(notAnObjectMessage));
  auto& parser = threadParser(payload.size());
  auto parsed = parser.parse(payload);
  if (parsed.error() == simdjson::NUMBER_ERROR) {
    // Decide again on a copy whose out-of-range integers are read as doubles.
    const auto widened = widenNumbers(payload, maxDepth);
    if (!widened) return std::unexpected(rejection(notAnObjectMessage));
    return validateParsed(threadParser(widened->size()).parse(*widened));
  }
  return validateParsed(parsed);
}

bool isValidKind(std::string_view kind) {
  // The length check comes first: the pattern engine recurses per character.
  if (kind.empty() || kind.size() > maxKindLength) return false;
  static const std::regex pattern(kindPattern.begin(), kindPattern.end());
  return std::regex_search(kind.begin(), kind.end(), pattern);
}

Bytes make(std::string_view id, const std::optional<std::string>& re, std::string_view kind,
           const nlohmann::json& body, const std::optional<Err>& err) {
  assert(body.is_object());
  nlohmann::json envelope = {
      {"v", ProtocolVersion::current},
      {"id", id},
      {"kind", kind},
      {"body", body},
  };
  if (re) envelope["re"] = *re;
  if (err) envelope["err"] = {{"code", rawValue(err->code)}, {"message", err->message}};
  // Invalid UTF-8 cannot come from a validated payload; should a caller pass
  // some anyway, it is replaced rather than thrown.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Bytes errorReply(std::string_view id, const std::optional<std::string>& re,
                 const std::optional<std::string>& kind, ErrorCode code, std::string_view message) {
  const std::string_view replyKind = kind && isValidKind(*kind) ? std::string_view(*kind) : fallbackErrorKind;
  return make(id, re, replyKind, nlohmann::json::object(), Err{code, std::string(message)});
}

}  // namespace velmora::Envelope
