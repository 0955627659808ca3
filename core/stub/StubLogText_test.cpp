#include "core/stub/StubLogText.h"

#include <gtest/gtest.h>

#include "VelmoraWire/envelope/JsonElement.h"

namespace velmora {
namespace {

std::string logged(const Bytes& payload) {
  return StubLogText::of(payload.size(), parseJson(payload));
}

std::string cutEnd(std::size_t size) {
  return std::string(StubLogText::cutMarker) + std::to_string(size) + " bytes]";
}

TEST(StubLogTextTest, WritesTheEnvelopeAsTheStubReadsItWithoutCookies) {
  const struct {
    std::string_view name;
    Bytes payload;
    std::string text;
  } cases[] = {
      {"members sorted, first duplicate kept", R"({"b":1,"a":{"y":2,"x":1,"y":3},"b":2})",
       R"({"a":{"x":1,"y":2},"b":1})"},
      {"cookies at any depth and in any case",
       R"({"Cookie":"s1","list":[{"COOKIES":["s2"]},{"cookie":{"v":"s3"}}],"cookied":"shown"})",
       R"({"Cookie":"[redacted]","cookied":"shown","list":[{"COOKIES":"[redacted]"},{"cookie":"[redacted]"}]})"},
      {"numbers as the reader reads them",
       R"([1,-2,18446744073709551615,1.5,1E2,100000000000000000000,true,false,null])",
       R"([1,-2,18446744073709551615,1.5,100.0,1e+20,true,false,null])"},
      {"strings escaped, slashes and non-ASCII left alone", "{\"s\":\"a\\nb\\u0001/\\u00e9\xe2\x82\xac\\\"\"}",
       "{\"s\":\"a\\nb\\u0001/\xc3\xa9\xe2\x82\xac\\\"\"}"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged(c.payload), c.text);
  }
  EXPECT_EQ(StubLogText::of(21, std::nullopt), "[21 bytes, not JSON]");
}

TEST(StubLogTextTest, CutsALargeEnvelopeWithItsSize) {
  const struct {
    std::string_view name;
    Bytes payload;
    std::string start;  // what the cut text begins with
  } cases[] = {
      {"long array",
       [] {
         std::string items = R"({"body":{"items":[0)";
         for (int i = 0; i < 300000; ++i) items += ",0";
         return items + "]}}";
       }(),
       R"({"body":{"items":[0,0,0,)"},
      {"long string", R"({"s":")" + std::string(100000, 'x') + R"("})", R"({"s":"xxxx)"},
      // Only the smallest names can show, the first of duplicates among
      // them, even when the duplicate comes last.
      {"object of many members",
       [] {
         std::string members = R"({"a":"first")";
         for (int i = 100000; i < 400000; ++i) members += ",\"k" + std::to_string(i) + "\":0";
         return members + R"(,"a":"last","cookie":"secret"})";
       }(),
       R"({"a":"first","cookie":"[redacted]","k100000":0,"k100001":0,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = logged(c.payload);
    EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with(cutEnd(c.payload.size())));
    EXPECT_LE(text.size(), StubLogText::maxBytes + cutEnd(c.payload.size()).size());
    EXPECT_GE(text.size(), StubLogText::maxBytes - 8);
  }
}

TEST(StubLogTextTest, CutsAtTheLimitNotBefore) {
  // {"s":"…"} written in exactly maxBytes bytes, and one byte more.
  const std::size_t wrapping = std::string_view(R"({"s":""})").size();
  const Bytes fits = R"({"s":")" + std::string(StubLogText::maxBytes - wrapping, 'x') + R"("})";
  EXPECT_EQ(logged(fits), fits);
  const Bytes over = R"({"s":")" + std::string(StubLogText::maxBytes - wrapping + 1, 'x') + R"("})";
  EXPECT_EQ(logged(over), over.substr(0, StubLogText::maxBytes) + cutEnd(over.size()));
  // A cut never splits a character.
  const Bytes wide = R"({"s":")" + std::string(StubLogText::maxBytes - 7, 'x') + "\xe2\x82\xac\xe2\x82\xac\"}";
  EXPECT_EQ(logged(wide), wide.substr(0, StubLogText::maxBytes - 1) + cutEnd(wide.size()));
}

}  // namespace
}  // namespace velmora
