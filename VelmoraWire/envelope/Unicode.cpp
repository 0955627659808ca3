#include "VelmoraWire/envelope/Unicode.h"

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>

namespace velmora::Unicode {

bool isWellFormed(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWhitespaceOrNewline(utf8proc_int32_t codePoint) {
  if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85) return true;
  const auto category = utf8proc_category(codePoint);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Byte length of the UTF-8 sequence ending just before `end`.
std::size_t lastSequenceLength(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

}  // namespace

std::size_t graphemeClusterCount(std::string_view utf8, std::size_t limit) {
  if (isAscii(utf8)) {
    // In ASCII only a carriage return followed by a line feed joins two
    // characters into one cluster.
    std::size_t count = utf8.size();
    for (std::size_t i = 1; i < utf8.size(); ++i) {
      if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
    }
    return std::min(count, limit + 1);
  }
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto remaining = static_cast<utf8proc_ssize_t>(utf8.size());
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t count = 0;
  while (remaining > 0) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codePoint);
    if (length <= 0) return count + 1;  // not UTF-8: count the rest as one
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codePoint, &state)) {
      if (++count > limit) return count;
    }
    previous = codePoint;
    bytes += length;
    remaining -= length;
  }
  return count;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  while (!text.empty()) {
    utf8proc_int32_t codePoint = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
    if (length <= 0 || !isWhitespaceOrNewline(codePoint)) break;
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  while (!text.empty()) {
    const std::size_t length = lastSequenceLength(text, text.size());
    utf8proc_int32_t codePoint = 0;
    const auto decoded = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + text.size() - length),
                                          static_cast<utf8proc_ssize_t>(length), &codePoint);
    if (decoded != static_cast<utf8proc_ssize_t>(length) || !isWhitespaceOrNewline(codePoint)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace velmora::Unicode
