#include "VelmoraWire/envelope/Envelope.h"

#include <cmath>
#include <new>

#include "VelmoraWire/envelope/JsonScan.h"
#include "VelmoraWire/envelope/ThreadParser.h"
#include "VelmoraWire/envelope/Unicode.h"
#include "platform/system/Check.h"
#include "platform/system/OutOfMemory.h"

namespace velmora::Envelope {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;
using velmora::detail::as;

// The tree of a document the fast parser read; each member the first of
// its name, as member() finds it.
std::optional<element> member(const object& value, std::string_view name) {
  element found;
  if (value.at_key(name).get(found)) return std::nullopt;
  return found;
}

bool isNull(const std::optional<element>& value) {
  return !value || value->is_null();
}

bool isObject(const std::optional<element>& value) {
  return value && value->is_object();
}

std::optional<std::string_view> stringValue(const std::optional<element>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return as<std::string_view>(*value);
}

std::optional<double> numberValue(const std::optional<element>& value) {
  if (!value || !value->is_number()) return std::nullopt;
  switch (value->type()) {
    case element_type::INT64: return static_cast<double>(as<std::int64_t>(*value));
    case element_type::UINT64: return static_cast<double>(as<std::uint64_t>(*value));
    default: return as<double>(*value);
  }
}

std::optional<element> member(const std::optional<element>& value, std::string_view name) {
  return member(as<object>(*value), name);
}

// A value as it stands in a document checked by a scan: its text.
struct TextValue {
  std::string_view text;
};

bool isNull(const std::optional<TextValue>& value) {
  return !value || value->text == "null";
}

bool isObject(const std::optional<TextValue>& value) {
  return value && JsonScan::firstCharacter(value->text) == '{';
}

std::optional<std::string> stringValue(const std::optional<TextValue>& value) {
  if (!value || JsonScan::firstCharacter(value->text) != '"') return std::nullopt;
  return JsonScan::decodeString(value->text);
}

std::optional<double> numberValue(const std::optional<TextValue>& value) {
  if (!value) return std::nullopt;
  const char first = JsonScan::firstCharacter(value->text);
  if (first != '-' && (first < '0' || first > '9')) return std::nullopt;
  return JsonScan::numberValue(value->text);
}

// The first member named `name` of the object `value` (a sub-document of a
// checked one, so the scan succeeds).
std::optional<TextValue> member(const std::optional<TextValue>& value, std::string_view name) {
  std::optional<TextValue> found;
  JsonScan::check(value->text, [&](const JsonScan::Member& field) {
    if (!found && JsonScan::nameIs(field.name, name)) found = TextValue{field.value};
  });
  return found;
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && Unicode::graphemeClusterCount(text, maxIDLength) <= maxIDLength;
}

// The integer rule: a JSON number without fractional part whose magnitude is
// below 1e15, read as a double first whatever its written form.
template <typename Value>
std::optional<std::int64_t> integer(const Value& value) {
  const auto number = numberValue(value);
  if (!number) return std::nullopt;
  const double d = *number;
  if (std::round(d) != d || !(std::fabs(d) < 1e15)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

template <typename Value>
bool isValidChunk(const Value& value) {
  if (!isObject(value)) return false;
  const auto seq = integer(member(value, "seq"));
  const auto total = integer(member(value, "total"));
  return seq && total && stringValue(member(value, "ref")) && *total > 0 && *seq >= 0 && *seq < *total;
}

template <typename Value>
bool isValidErr(const Value& value) {
  return isObject(value) && stringValue(member(value, "code")).has_value();
}

// The envelope's own members, the first of each name as member() would find
// it, gathered in one pass: looking up seven names one by one scanned the
// object seven times, a fifth of what validating a small envelope cost.
template <typename Value>
struct HeaderMembers {
  std::optional<Value> v, id, re, kind, body, chunk, err;

  // The slot for a member named by `is`, which tells whether its name is
  // the one given; null for the others.
  template <typename IsName>
  std::optional<Value>* slot(const IsName& is) {
    if (is("v")) return &v;
    if (is("id")) return &id;
    if (is("re")) return &re;
    if (is("kind")) return &kind;
    if (is("body")) return &body;
    if (is("chunk")) return &chunk;
    if (is("err")) return &err;
    return nullptr;
  }
};

HeaderMembers<element> headerMembers(const object& root) {
  HeaderMembers<element> found;
  for (const auto field : root) {
    const std::string_view key = field.key;
    std::optional<element>* slot = found.slot([key](std::string_view name) { return key == name; });
    if (slot && !*slot) *slot = field.value;
  }
  return found;
}

EnvelopeError rejection(std::string_view message, std::optional<std::string> id = std::nullopt,
                        std::optional<std::string> kind = std::nullopt) {
  return EnvelopeError{ErrorCode::badEnvelope, std::string(message), std::move(id), std::move(kind)};
}

// The checks after parsing, in their fixed order.
template <typename Value>
std::expected<EnvelopeHeader, EnvelopeError> validateMembers(const HeaderMembers<Value>& members) {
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
  if (!isObject(members.body)) return reject(badBodyMessage);

  std::optional<std::string> re;
  if (const auto& reValue = members.re; !isNull(reValue)) {
    const auto text = stringValue(reValue);
    if (!text || !isIdentifier(*text)) return reject(badReMessage);
    re.emplace(*text);
  }
  if (const auto& chunk = members.chunk; !isNull(chunk) && !isValidChunk(chunk)) {
    return reject(badChunkMessage);
  }
  if (const auto& err = members.err; !isNull(err) && !isValidErr(err)) {
    return reject(badErrMessage);
  }
  return EnvelopeHeader{*v, std::move(*errorID), std::move(re), std::move(*errorKind)};
}

EnvelopeError tooLargeToCheck() {
  return EnvelopeError{ErrorCode::tooLarge, std::string(tooLargeToCheckMessage), std::nullopt, std::nullopt};
}

std::expected<EnvelopeHeader, EnvelopeError> validateDocument(
    const simdjson::simdjson_result<simdjson::dom::element>& parsed) {
  if (parsed.error() == simdjson::MEMALLOC) return std::unexpected(tooLargeToCheck());
  object root;
  if (parsed.get(root)) return std::unexpected(rejection(notAnObjectMessage));
  return validateMembers(headerMembers(root));
}

// Larger payloads are scanned where they lie rather than parsed into the
// parser's tree, which would take about 13 times their size.
bool isScanned(std::string_view payload) {
  return payload.size() > largestParsedPayload;
}

std::expected<EnvelopeHeader, EnvelopeError> scan(std::string_view payload) {
  HeaderMembers<TextValue> members;
  const bool json = JsonScan::check(payload, [&](const JsonScan::Member& field) {
    std::optional<TextValue>* slot =
        members.slot([&](std::string_view name) { return JsonScan::nameIs(field.name, name); });
    if (slot && !*slot) *slot = TextValue{field.value};
  });
  if (!json || JsonScan::firstCharacter(payload) != '{') return std::unexpected(rejection(notAnObjectMessage));
  return validateMembers(members);
}

// What checking costs grows with the payload; when it cannot be had, the
// payload is refused as too large rather than the process ended.
template <typename Check>
std::expected<EnvelopeHeader, EnvelopeError> withinMemory(const Check& check) {
  const platform::RecoverableAllocations recoverable;
  try {
    return check();
  } catch (const std::bad_alloc&) {
    return std::unexpected(tooLargeToCheck());
  }
}

template <typename Payload>
std::expected<EnvelopeHeader, EnvelopeError> validatePayload(const Payload& payload, std::string_view bytes) {
  return withinMemory(
      [&] { return isScanned(bytes) ? scan(bytes) : validateDocument(velmora::detail::parseOnThisThread(payload)); });
}

}  // namespace

std::expected<EnvelopeHeader, EnvelopeError> validate(const Bytes& payload) {
  return validatePayload(payload, payload);
}

std::expected<EnvelopeHeader, EnvelopeError> validate(PaddedView payload) {
  return validatePayload(payload, payload.bytes());
}

std::expected<EnvelopeHeader, EnvelopeError> validateByScan(std::string_view payload) {
  return withinMemory([&] { return scan(payload); });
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
