#include "VelmoraWire/Envelope.h"

#include <cmath>

#include "VelmoraWire/ThreadParser.h"
#include "VelmoraWire/Unicode.h"
#include "platform/system/Check.h"

namespace velmora::Envelope {
namespace {

using detail::as;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

std::optional<element> member(const object& value, std::string_view name) {
  element found;
  if (value.at_key(name).get(found)) return std::nullopt;
  return found;
}

bool isNull(const std::optional<element>& value) {
  return !value || value->is_null();
}

std::optional<std::string_view> stringValue(const std::optional<element>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return as<std::string_view>(*value);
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
    case element_type::INT64: d = static_cast<double>(as<std::int64_t>(*value)); break;
    case element_type::UINT64: d = static_cast<double>(as<std::uint64_t>(*value)); break;
    default: d = as<double>(*value); break;
  }
  if (std::round(d) != d || !(std::fabs(d) < 1e15)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

bool isValidChunk(const element& value) {
  if (!value.is_object()) return false;
  const auto chunk = as<object>(value);
  const auto seq = integer(member(chunk, "seq"));
  const auto total = integer(member(chunk, "total"));
  return seq && total && stringValue(member(chunk, "ref")) && *total > 0 && *seq >= 0 && *seq < *total;
}

bool isValidErr(const element& value) {
  if (!value.is_object()) return false;
  return stringValue(member(as<object>(value), "code")).has_value();
}

// The envelope's own members, the first of each name as member() would find
// it, gathered in one pass: looking up seven names one by one scanned the
// object seven times, a fifth of what validating a small envelope cost.
struct HeaderMembers {
  std::optional<element> v, id, re, kind, body, chunk, err;
};

HeaderMembers headerMembers(const object& root) {
  HeaderMembers found;
  for (const auto field : root) {
    const std::string_view key = field.key;
    std::optional<element>* slot = nullptr;
    if (key == "v") {
      slot = &found.v;
    } else if (key == "id") {
      slot = &found.id;
    } else if (key == "re") {
      slot = &found.re;
    } else if (key == "kind") {
      slot = &found.kind;
    } else if (key == "body") {
      slot = &found.body;
    } else if (key == "chunk") {
      slot = &found.chunk;
    } else if (key == "err") {
      slot = &found.err;
    }
    if (slot && !*slot) *slot = field.value;
  }
  return found;
}

EnvelopeError rejection(std::string_view message, std::optional<std::string> id = std::nullopt,
                        std::optional<std::string> kind = std::nullopt) {
  return EnvelopeError{ErrorCode::badEnvelope, std::string(message), std::move(id), std::move(kind)};
}

// The checks after parsing, in their fixed order.
std::expected<EnvelopeHeader, EnvelopeError> validateObject(const object& root) {
  const HeaderMembers members = headerMembers(root);
  const auto id = stringValue(members.id);
  const auto kind = stringValue(members.kind);
  std::optional<std::string> errorID;
  if (id && isIdentifier(*id)) errorID.emplace(*id);
  std::optional<std::string> errorKind;
  if (kind) errorKind.emplace(*kind);
  const auto reject = [&](std::string_view message) { return std::unexpected(rejection(message, errorID, errorKind)); };

  const auto v = integer(members.v);
  if (!v || *v < 1) return reject(badVersionMessage);
  if (!errorID) return reject(badIDMessage);
  if (!kind || !isValidKind(*kind)) return reject(badKindMessage);
  const auto& body = members.body;
  if (!body || !body->is_object()) return reject(badBodyMessage);

  std::optional<std::string> re;
  if (const auto& reValue = members.re; !isNull(reValue)) {
    const auto text = stringValue(reValue);
    if (!text || !isIdentifier(*text)) return reject(badReMessage);
    re.emplace(*text);
  }
  if (const auto& chunk = members.chunk; !isNull(chunk) && !isValidChunk(*chunk)) {
    return reject(badChunkMessage);
  }
  if (const auto& err = members.err; !isNull(err) && !isValidErr(*err)) {
    return reject(badErrMessage);
  }
  return EnvelopeHeader{*v, std::move(*errorID), std::move(re), std::move(*errorKind)};
}

std::expected<EnvelopeHeader, EnvelopeError> validateDocument(
    const simdjson::simdjson_result<simdjson::dom::element>& parsed) {
  object root;
  if (parsed.get(root)) return std::unexpected(rejection(notAnObjectMessage));
  return validateObject(root);
}

}  // namespace

std::expected<EnvelopeHeader, EnvelopeError> validate(const Bytes& payload) {
  return validateDocument(detail::parseOnThisThread(payload));
}

std::expected<EnvelopeHeader, EnvelopeError> validate(PaddedView payload) {
  return validateDocument(detail::parseOnThisThread(payload));
}

bool isValidKind(std::string_view kind) {
  if (kind.empty() || kind.size() > maxKindLength) return false;
  // A direct scan of kindPattern's language: dot-separated words, at least
  // two, each a lower-case letter followed by lower-case letters, digits or
  // underscores. std::regex took 300 ns a call, a third of the budget for
  // validating a whole hello; the tests hold this scan to the pattern.
  const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto isWordTail = [&](char c) { return isLower(c) || (c >= '0' && c <= '9') || c == '_'; };
  int words = 0;
  bool atWordStart = true;
  for (char c : kind) {
    if (atWordStart) {
      if (!isLower(c)) return false;
      atWordStart = false;
      ++words;
    } else if (c == '.') {
      atWordStart = true;
    } else if (!isWordTail(c)) {
      return false;
    }
  }
  return !atWordStart && words >= 2;
}

Bytes make(std::string_view id, const std::optional<std::string>& re, std::string_view kind, const nlohmann::json& body,
           const std::optional<Err>& err) {
  platform::check(body.is_object(), "an envelope's body is an object");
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

Bytes errorReply(std::string_view id, const std::optional<std::string>& re, const std::optional<std::string>& kind,
                 ErrorCode code, std::string_view message) {
  const std::string_view replyKind = kind && isValidKind(*kind) ? std::string_view(*kind) : fallbackErrorKind;
  return make(id, re, replyKind, nlohmann::json::object(), Err{code, std::string(message)});
}

Bytes errorReply(std::string_view id, const EnvelopeError& refusal) {
  return errorReply(id, refusal.id, refusal.kind, refusal.code, refusal.message);
}

}  // namespace velmora::Envelope
