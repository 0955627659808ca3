#include "core/stub/StubLogText.h"

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace velmora::StubLogText {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view redactedValue = R"("[redacted]")";

// The smallest written member: "":0
constexpr std::size_t smallestMemberBytes = 4;

template <typename T>
T as(const element& value) {
  T result{};
  [[maybe_unused]] const auto error = value.get(result);
  return result;
}

// The length of the longest prefix of `text` of at most `bytes` bytes that
// does not end inside a UTF-8 sequence.
std::size_t utf8Prefix(std::string_view text, std::size_t bytes) {
  if (bytes >= text.size()) return text.size();
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return bytes;
}

// The member names whose values the log never shows: "cookie" and "cookies"
// in any letter case.
bool isCookieName(std::string_view name) {
  const auto equalsIgnoringCase = [](std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  return equalsIgnoringCase(name, "cookie") || equalsIgnoringCase(name, "cookies");
}

// Writes compact JSON the way nlohmann's dump writes the value readJson
// makes, and stops soon after `limit` bytes: only what can still show is
// looked at.
class Writer {
 public:
  explicit Writer(std::size_t limit) : limit_(limit) {}

  bool full() const { return text_.size() > limit_; }
  std::string take() { return std::move(text_); }

  // Recursion is bounded by the parser's depth limit.
  void value(const element& value) {
    if (full()) return;
    switch (value.type()) {
      case element_type::OBJECT: return object(as<simdjson::dom::object>(value));
      case element_type::ARRAY: return array(as<simdjson::dom::array>(value));
      case element_type::STRING: return string(as<std::string_view>(value));
      case element_type::INT64: text_ += std::to_string(as<std::int64_t>(value)); return;
      case element_type::UINT64: text_ += std::to_string(as<std::uint64_t>(value)); return;
      case element_type::DOUBLE: text_ += nlohmann::json(as<double>(value)).dump(); return;
      case element_type::BOOL: text_ += as<bool>(value) ? "true" : "false"; return;
      case element_type::NULL_VALUE: text_ += "null"; return;
    }
  }

 private:
  void object(const simdjson::dom::object& members) {
    // Sorted by name, the first of duplicates kept, and only as many of the
    // smallest names as can still show: an object of millions of members
    // costs a pass over them, not a copy of them.
    const std::size_t room = (limit_ - std::min(limit_, text_.size())) / smallestMemberBytes + 2;
    std::map<std::string_view, element> shown;
    for (const auto member : members) {
      if (shown.size() == room && member.key >= shown.rbegin()->first) continue;
      shown.emplace(member.key, member.value);
      if (shown.size() > room) shown.erase(std::prev(shown.end()));
    }
    text_ += '{';
    bool first = true;
    for (const auto& [name, member] : shown) {
      if (!first) text_ += ',';
      first = false;
      string(name);
      text_ += ':';
      if (isCookieName(name)) {
        text_ += redactedValue;
      } else {
        value(member);
      }
      if (full()) return;
    }
    text_ += '}';
  }

  void array(const simdjson::dom::array& items) {
    text_ += '[';
    bool first = true;
    for (const auto item : items) {
      if (!first) text_ += ',';
      first = false;
      value(item);
      if (full()) return;
    }
    text_ += ']';
  }

  void string(std::string_view text) {
    // Escaping only lengthens a string, so a prefix one byte past the room
    // left still overflows it.
    const std::size_t room = limit_ - std::min(limit_, text_.size()) + 1;
    const std::string prefix(text.substr(0, utf8Prefix(text, room)));
    text_ += nlohmann::json(prefix).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const std::size_t limit_;
  std::string text_;
};

}  // namespace

std::string of(std::size_t size, const std::optional<simdjson::dom::element>& parsed) {
  if (!parsed) return "[" + std::to_string(size) + " bytes, not JSON]";
  Writer writer(maxBytes);
  writer.value(*parsed);
  if (!writer.full()) return writer.take();
  std::string text = writer.take();
  text.resize(utf8Prefix(text, maxBytes));
  text.append(cutMarker).append(std::to_string(size)).append(" bytes]");
  return text;
}

}  // namespace velmora::StubLogText
