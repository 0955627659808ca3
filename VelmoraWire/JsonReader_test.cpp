#include "VelmoraWire/JsonReader.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(JsonReaderTest, ReadsAsTheValidatorDoes) {
  const auto value = readJson(R"({"a":1,"a":2,"o":{"k":"first","k":"second"},"big":18446744073709551616,"s":"x\/y"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["a"], 1);
  EXPECT_EQ((*value)["o"]["k"], "first");
  EXPECT_TRUE((*value)["big"].is_number_float());
  EXPECT_DOUBLE_EQ((*value)["big"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ((*value)["s"], "x/y");
}

TEST(JsonReaderTest, RefusesWhatIsNotJson) {
  const std::string deep = std::string(1025, '[') + std::string(1025, ']');
  const struct {
    std::string_view name;
    Bytes text;
  } kCases[] = {
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"NUL after a number", Bytes("[1\0]", 4)},
      {"too deep", deep},
      {"double overflow", "[1e400]"},
      {"trailing comma", "[1,]"},
      {"comment", "[1]//"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readJson(c.text).has_value());
  }
  EXPECT_TRUE(readJson(std::string(1024, '[') + std::string(1024, ']')).has_value());
}

}  // namespace
}  // namespace velmora
