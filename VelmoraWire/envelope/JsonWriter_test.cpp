#include "VelmoraWire/envelope/JsonWriter.h"

#include <gtest/gtest.h>

#include "VelmoraWire/envelope/JsonReader.h"

namespace velmora {
namespace {

using nlohmann::json;

TEST(JsonWriterTest, CountsAndAppendsWhatDumpWrites) {
  const struct {
    std::string_view name;
    json value;
  } kCases[] = {
      {"null", nullptr},
      {"empty object", json::object()},
      {"numbers written longer than read", json::array({1E14, -0.5, 1e300, 9007199254740991, -3})},
      {"escapes and non-ASCII", {{"t", "quote \" slash / tab \t nul \u0001 ελληνικά 日本 🎉"}}},
      {"invalid UTF-8, replaced",
       {{"bad", std::string("a\xff\xfe"
                            "b\xc3")}}},
      {"nested", {{"frames", json::array({{{"id", "x"}, {"body", json::object()}}, true, false})}, {"request", 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dumped = c.value.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(writtenLength(c.value), dumped.size());
    std::string text = "[1,";
    appendWritten(c.value, text);
    EXPECT_EQ(text, "[1," + dumped);
  }
}

TEST(JsonWriterTest, TellsTextsAlreadyInTheWrittenForm) {
  const struct {
    std::string_view name;
    Bytes text;
    bool written;
  } kCases[] = {
      {"an envelope as the writer writes it",
       R"({"body":{"n":[1,-2,18446744073709551615,true,null]},"id":"a-1","kind":"k","v":1})", true},
      {"escapes the writer uses, and non-ASCII", R"({"t":"q\" b\\ \b\f\n\r\t / é 日本 🎉"})", true},
      {"empty containers", R"([{},[],""])", true},
      {"members out of order", R"({"v":1,"id":"a"})", false},
      {"a member twice", R"({"a":1,"a":2})", false},
      {"a blank", R"({"a": 1})", false},
      {"a line feed after it", "{\"a\":1}\n", false},
      {"an escaped slash", R"({"a":"\/"})", false},
      {"an escape the writer does not use", R"({"a":"\u0041"})", false},
      {"a control character, either case", R"(["\u001f","\u001F"])", false},
      {"a fraction", R"({"a":1.5})", false},
      {"an exponent", R"({"a":1E14})", false},
      {"minus zero", R"([-0])", false},
      {"an integer past 64 bits", R"([18446744073709551616])", false},
      {"not JSON", R"({"a":)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes padded = paddedBytes(c.text);
    EXPECT_EQ(isWrittenForm(PaddedView::inBuffer(padded)), c.written);
    // Whatever it says yes to, the writer writes back byte for byte.
    if (c.written) {
      EXPECT_EQ(readJson(c.text)->dump(-1, ' ', false, json::error_handler_t::replace), c.text);
    }
  }
}

}  // namespace
}  // namespace velmora
