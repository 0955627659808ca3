#include "VelmoraWire/envelope/Unicode.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(UnicodeTest, TellsWellFormedUTF8FromTheRest) {
  const struct {
    std::string_view name;
    std::string_view text;
    bool wellFormed;
  } kCases[] = {
      {"empty", "", true},
      {"ascii with a NUL", std::string_view("a\0b", 3), true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"the last code point", "\xF4\x8F\xBF\xBF", true},
      {"past the last code point", "\xF4\x90\x80\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"cut at the end", "ab\xE2\x82", false},
      {"a lone continuation byte", "\x80", false},
      {"Latin-1", "caf\xE9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unicode::isWellFormed(c.text), c.wellFormed);
  }
}

TEST(UnicodeTest, CountsUserPerceivedCharacters) {
  const struct {
    std::string_view name;
    std::string_view text;
    std::size_t count;
  } kCases[] = {
      {"empty", "", 0},
      {"ascii", "b-17", 4},
      {"CR LF is one", "a\r\nb", 3},
      {"LF CR is two", "\n\r", 2},
      {"combining accent", "e\u0301t\u00e9", 3},
      {"Hangul jamo", "\u1100\u1161\u11A8", 1},
      {"flags pair up", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"emoji ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"skin tone", "\U0001F44D\U0001F3FD!", 2},
      {"CJK", "\u65E5\u672C", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unicode::graphemeClusterCount(c.text, 1000), c.count);
  }
}

TEST(UnicodeTest, CountingStopsJustPastTheLimit) {
  EXPECT_EQ(Unicode::graphemeClusterCount(std::string(5000, 'x'), 128), 129u);
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "e\u0301";
  EXPECT_EQ(Unicode::graphemeClusterCount(accented, 128), 129u);
  // One character with many combining marks stays one character.
  std::string heavy = "a";
  for (int i = 0; i < 5000; ++i) heavy += "\u0301";
  EXPECT_EQ(Unicode::graphemeClusterCount(heavy, 128), 1u);
}

TEST(UnicodeTest, TrimsUnicodeWhiteSpaceAndLineBreaks) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } kCases[] = {
      {"  ABCDE12345\n", "ABCDE12345"},
      {"\t\r\v\f X Y \u0085", "X Y"},
      {"\u00A0\u2028\u2029\u3000Z\u2003", "Z"},
      {"   ", ""},
      {"", ""},
      {"\u200BZ", "\u200BZ"},  // a zero-width space is a format character, not white space
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Unicode::trimWhitespaceAndNewlines(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace velmora
