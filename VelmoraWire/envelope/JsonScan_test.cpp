#include "VelmoraWire/envelope/JsonScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonWriter.h"

namespace velmora {
namespace {

using std::string;

string repeated(std::string_view piece, std::size_t times) {
  string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Texts at the edges of what the readers accept: the scan must draw each
// line where the parser and its slow path draw it.
TEST(JsonScanTest, AcceptsWhatTheReaderAccepts) {
  const struct {
    std::string_view name;
    string text;
  } kCases[] = {
      {"pair of surrogates", R"(["\ud800\udc00"])"},
      {"last pair of surrogates", R"(["\uDBFF\uDFFF"])"},
      {"lone low surrogate", R"(["\udc00"])"},
      {"lone high surrogate", R"(["\ud800"])"},
      {"high surrogate then a letter", R"(["\ud800\u0041"])"},
      {"high surrogate then another", R"(["\uD800\uDBFF"])"},
      {"high surrogate then a backslash", R"(["\ud800\\"])"},
      {"escaped NUL", R"(["\u0000"])"},
      {"bad hex digit", R"(["\u00G0"])"},
      {"every simple escape", R"(["\"\\\/\b\f\n\r\t"])"},
      {"unknown escape", R"(["\a"])"},
      {"raw tab in a string", "[\"\t\"]"},
      {"raw DEL in a string", "[\"\x7f\"]"},
      {"invalid UTF-8 in a string", "[\"\xC3\x28\"]"},
      {"overlong UTF-8", "[\"\xC0\xAF\"]"},
      {"UTF-8 surrogate", "[\"\xED\xA0\x80\"]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"NUL after the document", string("{}\0", 3)},
      {"blanks around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n"},
      {"form feed is no blank", "\f{}"},
      {"underflow", "[1e-400]"},
      {"long underflow", "[0.000000000000000000000000000000000000000000000000000001e-300]"},
      {"largest double", "[1.7976931348623157e308]"},
      {"rounds to the largest double", "[1.7976931348623158e308]"},
      {"just over the largest double", "[1.7976931348623159e308]"},
      {"overflow", "[1e309]"},
      {"negative overflow", "[-1e400]"},
      {"309 digits", "[" + repeated("9", 309) + "]"},
      {"310 digits", "[" + repeated("1", 310) + "]"},
      {"zero with a huge exponent", "[0e999999999999999999999]"},
      {"long exponent", "[1e000000000000000000000000000000000000300]"},
      {"integer beyond 64 bits", "[18446744073709551616]"},
      {"negative zero", "[-0]"},
      {"leading zero", "[01]"},
      {"bare point", "[1.]"},
      {"bare exponent", "[1e]"},
      {"plus sign", "[+1]"},
      {"upper-case exponent", "[1E+2]"},
      {"lone minus", "[-]"},
      {"literals", "[true,false,null]"},
      {"cut literal", "[tru]"},
      {"empty", ""},
      {"blanks only", "  "},
      {"two documents", "{}{}"},
      {"trailing comma", "[1,]"},
      {"missing colon", R"({"a" 1})"},
      {"number as a name", R"({1:1})"},
      {"unclosed", R"({"a":[1})"},
      {"top-level scalar", "7"},
      {"1024 levels, innermost empty", repeated("[", 1024) + repeated("]", 1024)},
      {"1024 levels holding a scalar", repeated("[", 1024) + "1" + repeated("]", 1024)},
      {"1023 levels holding a scalar", repeated("[", 1023) + "1" + repeated("]", 1023)},
      {"1025 levels", repeated("[", 1025) + repeated("]", 1025)},
      {"1024 levels of objects", repeated(R"({"a":)", 1023) + "{}" + repeated("}", 1023)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto value = readJson(paddedBytes(c.text));
    EXPECT_EQ(JsonScan::check(c.text), value.has_value());
    if (value) {
      EXPECT_EQ(JsonScan::readWithin(c.text, SIZE_MAX), value);
    }
  }
}

// Read within a limit: the value the reader reads, or nothing once its
// written form would pass the limit, to the byte.
TEST(JsonScanTest, ReadsWithinALimitOfItsWrittenForm) {
  const struct {
    std::string_view name;
    string text;
  } kCases[] = {
      {"numbers of every kind",
       "[0,-0,-0.0,1.5e3,1E2,9223372036854775807,9223372036854775808,-9223372036854775808,"
       "-9223372036854775809,18446744073709551616,1e-400,123456789012345678901234567890]"},
      {"duplicates and escapes",
       R"( {"b":1, "a" : {"x":[1,2,{"y":null}]}, "b":"later", "\u0062":2, "e\u0301":"\n\u0001\/"} )"},
      {"nested arrays", repeated("[", 1000) + "true" + repeated("]", 1000)},
      {"long string", "\"" + repeated("\\u00e9", 5000) + "\""},
      {"empty containers", R"({"a":{},"b":[],"c":""})"},
      {"a long name repeated at the end", R"({"longer name":1,"b":2,"longer name":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto value = readJson(paddedBytes(c.text));
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(JsonScan::check(c.text));
    const std::size_t length = writtenLength(*value);
    EXPECT_EQ(JsonScan::readWithin(c.text, length), value);
    EXPECT_EQ(JsonScan::readWithin(c.text, length - 1), std::nullopt);
  }
  // A string far longer than the limit is not decoded to find that out.
  EXPECT_EQ(JsonScan::readWithin("\"" + repeated("x", 1000) + "\"", 100), std::nullopt);
}

TEST(JsonScanTest, ShowsEachTopLevelMemberAsItStands) {
  std::vector<std::pair<string, string>> members;
  const bool json =
      JsonScan::check(R"( { "a" : 1 , "b\u0062":{"c":[2, {}]},"a":"x" ,"e":[] } )",
                      [&](const JsonScan::Member& member) { members.emplace_back(member.name, member.value); });
  EXPECT_TRUE(json);
  EXPECT_EQ(members,
            (std::vector<std::pair<string, string>>{
                {R"("a")", "1"}, {R"("b\u0062")", R"({"c":[2, {}]})"}, {R"("a")", R"("x")"}, {R"("e")", "[]"}}));
  members.clear();
  EXPECT_TRUE(JsonScan::check(
      R"([{"a":1}])", [&](const JsonScan::Member& member) { members.emplace_back(member.name, member.value); }));
  EXPECT_TRUE(members.empty()) << "only the members of a top-level object";
}

TEST(JsonScanTest, DecodesTokens) {
  EXPECT_EQ(JsonScan::decodeString(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")"),
            string("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0z", 17));
  EXPECT_TRUE(JsonScan::nameIs(R"("id")", "id"));
  EXPECT_TRUE(JsonScan::nameIs(R"("\u0069d")", "id"));
  EXPECT_FALSE(JsonScan::nameIs(R"("idx")", "id"));
  EXPECT_FALSE(JsonScan::nameIs(R"("i")", "id"));
  EXPECT_EQ(JsonScan::numberValue("1e-400"), 0.0);
  EXPECT_EQ(JsonScan::numberValue("-2.5E1"), -25.0);
  EXPECT_EQ(JsonScan::numberValue("18446744073709551616"), 18446744073709551616.0);
  EXPECT_EQ(JsonScan::firstCharacter(" \n{}"), '{');
  EXPECT_EQ(JsonScan::firstCharacter(" "), '\0');
}

}  // namespace
}  // namespace velmora
