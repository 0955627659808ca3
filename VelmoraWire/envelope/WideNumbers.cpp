#include "VelmoraWire/envelope/WideNumbers.h"

#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/JsonReader.h"

namespace velmora {
namespace {

// Writes the SAX events of nlohmann's reader back out as compact JSON.
class RewritingHandler {
 public:
  Bytes take() && { return std::move(out_); }

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "true" : "false"); }
  bool number_integer(std::int64_t value) { return number(value); }
  bool number_unsigned(std::uint64_t value) { return number(value); }
  // Scientific form: the shortest plain form of 2^64 is its 20 digits, which
  // the fast parser would refuse again.
  bool number_float(double value, const std::string&) { return number(value, std::chars_format::scientific); }
  bool string(std::string& value) {
    if (!place()) return false;
    writeString(value);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) { return open('{'); }
  bool key(std::string& name) {
    separate();
    writeString(name);
    out_.push_back(':');
    afterKey_ = true;
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Writes the comma that precedes every value but the first of its container.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }

  // Starts a value: its comma, and the depth check, which counts scalars
  // as levels as well as containers.
  bool place() {
    separate();
    return first_.size() < maxJsonDepth;
  }

  bool scalar(std::string_view text) {
    if (!place()) return false;
    out_.append(text);
    return true;
  }

  template <typename Number, typename... Format>
  bool number(Number value, Format... format) {
    char text[32];
    const auto result = std::to_chars(std::begin(text), std::end(text), value, format...);
    return scalar(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
  }

  bool open(char bracket) {
    if (!place()) return false;
    out_.push_back(bracket);
    first_.push_back(true);
    return true;
  }

  bool close(char bracket) {
    out_.push_back(bracket);
    first_.pop_back();
    return true;
  }

  void writeString(const std::string& value) {
    static constexpr char hex[] = "0123456789abcdef";
    out_.push_back('"');
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out_.push_back('\\');
        out_.push_back(c);
      } else if (byte < 0x20) {
        out_.append("\\u00");
        out_.push_back(hex[byte >> 4]);
        out_.push_back(hex[byte & 0xF]);
      } else {
        out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  Bytes out_;
  std::vector<bool> first_;  // per open container: no value written yet
  bool afterKey_ = false;
};

}  // namespace

std::optional<Bytes> widenNumbers(std::string_view json) {
  // nlohmann's reader stops quietly at some NUL bytes; no JSON text has one.
  if (std::memchr(json.data(), '\0', json.size()) != nullptr) return std::nullopt;
  RewritingHandler handler;
  const bool parsed = nlohmann::json::sax_parse(json.begin(), json.end(), &handler,
                                                nlohmann::json::input_format_t::json, /*strict=*/true,
                                                /*ignore_comments=*/false);
  if (!parsed) return std::nullopt;
  Bytes result = std::move(handler).take();
  result.reserve(result.size() + payloadPadding);
  return result;
}

}  // namespace velmora
