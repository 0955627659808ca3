#include "VelmoraWire/JsonWriter.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;

TEST(JsonWriterTest, CountsWhatDumpWrites) {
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
    EXPECT_EQ(writtenLength(c.value), c.value.dump(-1, ' ', false, json::error_handler_t::replace).size());
  }
}

}  // namespace
}  // namespace velmora
