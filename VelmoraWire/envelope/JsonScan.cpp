#include "VelmoraWire/envelope/JsonScan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include <simdjson.h>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonWriter.h"

namespace velmora::JsonScan {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::uint32_t> hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (isDigit(c)) {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// Reads a \u escape at `at` (the backslash), a surrogate pair as one: the
// code point and the escape's length. Lone surrogates are refused, as the
// fast parser refuses them.
std::optional<std::pair<std::uint32_t, std::size_t>> unicodeEscape(std::string_view text, std::size_t at) {
  const auto first = hexQuad(text, at + 2);
  if (!first) return std::nullopt;
  if (*first >= 0xDC00 && *first <= 0xDFFF) return std::nullopt;
  if (*first < 0xD800 || *first > 0xDBFF) return std::pair{*first, std::size_t{6}};
  if (at + 8 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return std::nullopt;
  const auto second = hexQuad(text, at + 8);
  if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
  return std::pair{0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00), std::size_t{12}};
}

// The scan itself: a cursor over the text and the open containers.
class Scanner {
 public:
  Scanner(std::string_view text, const std::function<void(const Member&)>& onMember)
      : text_(text), onMember_(onMember) {}

  bool run() {
    open_.reserve(64);
    bool expectValue = true;
    std::size_t memberStart = 0;
    std::string_view memberName;
    // A value has just ended at at_: a member of the top-level object, if
    // that is where it lies.
    const auto valueEnded = [&] {
      if (onMember_ && open_.size() == 1 && open_.back() == '{') {
        onMember_(Member{memberName, text_.substr(memberStart, at_ - memberStart)});
      }
    };
    // After an object's "{" or ",": a name, a colon, and the value's start.
    const auto memberHead = [&] {
      skipBlanks();
      const std::size_t nameStart = at_;
      if (!string()) return false;
      if (open_.size() == 1) memberName = text_.substr(nameStart, at_ - nameStart);
      skipBlanks();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skipBlanks();
      if (open_.size() == 1) memberStart = at_;
      return true;
    };
    for (;;) {
      skipBlanks();
      if (expectValue) {
        if (at_ >= text_.size()) return false;
        // Values count as levels, scalars included, as in the fast parser.
        if (open_.size() >= maxJsonDepth) return false;
        const char c = text_[at_];
        if (c == '{' || c == '[') {
          open_.push_back(c);
          ++at_;
          skipBlanks();
          if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
            ++at_;
            open_.pop_back();
            valueEnded();
            expectValue = false;
            continue;
          }
          if (c == '{' && !memberHead()) return false;
          continue;
        }
        if (!scalar()) return false;
        valueEnded();
        expectValue = false;
        continue;
      }
      if (open_.empty()) return at_ == text_.size();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == ',') {
        ++at_;
        if (open_.back() == '{' && !memberHead()) return false;
        expectValue = true;
        continue;
      }
      if (c != (open_.back() == '{' ? '}' : ']')) return false;
      ++at_;
      open_.pop_back();
      valueEnded();
    }
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool scalar() {
    switch (text_[at_]) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A string token; its bytes are valid UTF-8 already.
  bool string() {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return false;
      switch (text_[at_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': at_ += 2; break;
        case 'u': {
          const auto escape = unicodeEscape(text_, at_);
          if (!escape) return false;
          at_ += escape->second;
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::size_t digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    return at_ - start;
  }

  // A number token, and its value finite as a double.
  bool number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !isDigit(text_[at_])) return false;
    const std::size_t integerStart = at_;
    std::size_t integerDigits = 0;
    if (text_[at_] == '0') {
      ++at_;
      integerDigits = 1;
    } else {
      integerDigits = digits();
    }
    // Where the first significant digit lies, as a power of ten.
    std::int64_t magnitude = 0;
    bool zero = true;
    if (text_[integerStart] != '0') {
      zero = false;
      magnitude = static_cast<std::int64_t>(integerDigits) - 1;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      const std::size_t fractionStart = at_;
      if (digits() == 0) return false;
      if (zero) {
        for (std::size_t i = fractionStart; i < at_; ++i) {
          if (text_[i] != '0') {
            zero = false;
            magnitude = -static_cast<std::int64_t>(i - fractionStart) - 1;
            break;
          }
        }
      }
    }
    std::int64_t exponent = 0;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      bool negative = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) negative = text_[at_++] == '-';
      const std::size_t exponentStart = at_;
      if (digits() == 0) return false;
      constexpr std::int64_t saturated = std::int64_t{1} << 50;
      for (std::size_t i = exponentStart; i < at_ && exponent < saturated; ++i)
        exponent = exponent * 10 + (text_[i] - '0');
      if (negative) exponent = -exponent;
    }
    if (zero) return true;
    // Below 1e308 a double holds it, from 1e309 it overflows; in between
    // the nearest double decides.
    const std::int64_t power = magnitude + exponent;
    if (power <= 307) return true;
    if (power >= 309) return false;
    return std::isfinite(numberValue(text_.substr(start, at_ - start)));
  }

  const std::string_view text_;
  const std::function<void(const Member&)>& onMember_;
  std::size_t at_ = 0;
  std::vector<char> open_;
};

void appendUtf8(std::uint32_t codePoint, std::string& out) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// Builds the value of a checked text as the reader reads it, counting the
// length of its written form as it goes and giving up past the limit.
class Builder {
 public:
  Builder(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  // Recursion is bounded by the depth limit the check applied.
  std::optional<nlohmann::json> value() {
    skipBlanks();
    if (at_ >= text_.size()) return std::nullopt;
    switch (text_[at_]) {
      case '{': return object();
      case '[': return array();
      case '"': {
        auto decoded = string(limit_ - std::min(limit_, written_));
        if (!decoded) return std::nullopt;
        return scalar(nlohmann::json(std::move(*decoded)));
      }
      case 't': at_ += 4; return scalar(nlohmann::json(true));
      case 'f': at_ += 5; return scalar(nlohmann::json(false));
      case 'n': at_ += 4; return scalar(nlohmann::json(nullptr));
      default: return scalar(number());
    }
  }

 private:
  bool add(std::size_t length) {
    written_ += length;
    return written_ <= limit_;
  }

  std::optional<nlohmann::json> scalar(nlohmann::json value) {
    if (!add(writtenLength(value))) return std::nullopt;
    return value;
  }

  std::optional<nlohmann::json> object() {
    ++at_;
    auto object = nlohmann::json::object();
    if (!add(2)) return std::nullopt;
    skipBlanks();
    if (text_[at_] == '}') {
      ++at_;
      return object;
    }
    for (;;) {
      skipBlanks();
      // Measured against the whole limit: a name may repeat one already
      // read, and then it costs nothing.
      auto name = string(limit_);
      if (!name) return std::nullopt;
      skipBlanks();
      ++at_;  // the colon
      if (object.contains(*name)) {
        // The first of duplicate members is the one read.
        skipValue();
      } else {
        if (!add((object.empty() ? 0 : 1) + writtenLength(nlohmann::json(*name)) + 1)) return std::nullopt;
        auto member = value();
        if (!member) return std::nullopt;
        object.emplace(std::move(*name), std::move(*member));
      }
      skipBlanks();
      if (text_[at_++] == '}') return object;
    }
  }

  std::optional<nlohmann::json> array() {
    ++at_;
    auto array = nlohmann::json::array();
    if (!add(2)) return std::nullopt;
    skipBlanks();
    if (text_[at_] == ']') {
      ++at_;
      return array;
    }
    for (;;) {
      if (!array.empty() && !add(1)) return std::nullopt;
      auto element = value();
      if (!element) return std::nullopt;
      array.push_back(std::move(*element));
      skipBlanks();
      if (text_[at_++] == ']') return array;
    }
  }

  // A string token's text, unless even its shortest reading would take more
  // than `room`: each byte written takes at most six of the token.
  std::optional<std::string> string(std::size_t room) {
    const std::size_t start = at_;
    skipString();
    const std::string_view token = text_.substr(start, at_ - start);
    if ((token.size() - 2) / 6 > room) return std::nullopt;
    return decodeString(token);
  }

  // An integer in the 64-bit range as one, anything else as a double.
  nlohmann::json number() {
    const std::size_t start = at_;
    bool integral = true;
    while (at_ < text_.size() && !isDelimiter(text_[at_])) {
      if (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E') integral = false;
      ++at_;
    }
    const std::string_view token = text_.substr(start, at_ - start);
    const char* const end = token.data() + token.size();
    if (integral) {
      std::int64_t signedValue = 0;
      if (const auto read = std::from_chars(token.data(), end, signedValue); read.ec == std::errc()) {
        return signedValue;
      }
      std::uint64_t unsignedValue = 0;
      if (const auto read = std::from_chars(token.data(), end, unsignedValue); read.ec == std::errc()) {
        return unsignedValue;
      }
    }
    return numberValue(token);
  }

  static bool isDelimiter(char c) { return c == ',' || c == ']' || c == '}' || c == ':' || isBlank(c); }

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  void skipString() {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\\') {
        at_ += 2;
      } else {
        ++at_;
        if (c == '"') return;
      }
    }
  }

  void skipValue() {
    skipBlanks();
    std::size_t depth = 0;
    do {
      const char c = text_[at_];
      if (c == '"') {
        skipString();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++at_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++at_;
      } else if (isDelimiter(c)) {
        ++at_;
      } else {
        while (at_ < text_.size() && !isDelimiter(text_[at_])) ++at_;
      }
    } while (depth > 0 && at_ < text_.size());
  }

  const std::string_view text_;
  const std::size_t limit_;
  std::size_t at_ = 0;
  std::size_t written_ = 0;
};

}  // namespace

bool check(std::string_view text, const std::function<void(const Member&)>& onMember) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  return Scanner(text, onMember).run();
}

char firstCharacter(std::string_view text) {
  for (const char c : text) {
    if (!isBlank(c)) return c;
  }
  return 0;
}

std::string decodeString(std::string_view token) {
  std::string decoded;
  if (token.size() < 2) return decoded;
  const std::string_view inner = token.substr(1, token.size() - 2);
  decoded.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    if (inner[i] != '\\') {
      decoded.push_back(inner[i++]);
      continue;
    }
    const char escaped = i + 1 < inner.size() ? inner[i + 1] : '\0';
    switch (escaped) {
      case 'b': decoded.push_back('\b'); break;
      case 'f': decoded.push_back('\f'); break;
      case 'n': decoded.push_back('\n'); break;
      case 'r': decoded.push_back('\r'); break;
      case 't': decoded.push_back('\t'); break;
      case 'u': {
        const auto escape = unicodeEscape(inner, i);
        if (!escape) return decoded;  // not from a checked document
        appendUtf8(escape->first, decoded);
        i += escape->second;
        continue;
      }
      default: decoded.push_back(escaped); break;
    }
    i += 2;
  }
  return decoded;
}

bool nameIs(std::string_view token, std::string_view name) {
  if (token.find('\\') == std::string_view::npos) {
    return token.size() == name.size() + 2 && token.substr(1, name.size()) == name;
  }
  return decodeString(token) == name;
}

std::optional<nlohmann::json> readWithin(std::string_view value, std::size_t writtenLimit) {
  return Builder(value, writtenLimit).value();
}

double numberValue(std::string_view token) {
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  (void)end;
  // Out of range either way: strtod tells the overflow (infinite) from the
  // underflow (zero or a subnormal). No locale is set, so "." is the point.
  if (error == std::errc::result_out_of_range) value = std::strtod(std::string(token).c_str(), nullptr);
  return value;
}

}  // namespace velmora::JsonScan
