#include "VelmoraWire/envelope/JsonReader.h"

#include <gtest/gtest.h>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/WideNumbers.h"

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
      {"empty", ""},        {"byte-order mark", "\xEF\xBB\xBF{}"}, {"NUL after a number", Bytes("[1\0]", 4)},
      {"too deep", deep},   {"double overflow", "[1e400]"},        {"trailing comma", "[1,]"},
      {"comment", "[1]//"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readJson(c.text).has_value());
  }
  EXPECT_TRUE(readJson(std::string(1024, '[') + std::string(1024, ']')).has_value());
}

// `levels` levels of values: nested arrays whose innermost holds `inner`,
// or, with an empty `inner`, is itself the deepest value.
Bytes nested(std::size_t levels, std::string_view inner) {
  const std::size_t arrays = inner.empty() ? levels : levels - 1;
  return std::string(arrays, '[') + std::string(inner) + std::string(arrays, ']');
}

// Every reader draws the nesting limit at the same value, counted alike
// whether the deepest value is an empty container or a scalar, and whether
// the fast parser reads the text or a wide integer sends it down the slow
// path. A document nested within the limit at top level is placed in an
// envelope's unknown member "x" one level lower.
TEST(JsonReaderTest, EveryReaderHasTheSameNestingLimit) {
  constexpr std::string_view wide = "100000000000000000000";  // beyond 64 bits: the slow path
  const struct {
    std::string_view name;
    std::size_t levels;
    std::string_view inner;
  } kCases[] = {
      {"empty innermost, limit - 1", maxJsonDepth - 1, ""},
      {"empty innermost, at the limit", maxJsonDepth, ""},
      {"empty innermost, limit + 1", maxJsonDepth + 1, ""},
      {"scalar innermost, limit - 1", maxJsonDepth - 1, "1"},
      {"scalar innermost, at the limit", maxJsonDepth, "1"},
      {"scalar innermost, limit + 1", maxJsonDepth + 1, "1"},
      {"wide scalar innermost, limit - 1", maxJsonDepth - 1, wide},
      {"wide scalar innermost, at the limit", maxJsonDepth, wide},
      {"wide scalar innermost, limit + 1", maxJsonDepth + 1, wide},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool within = c.levels <= maxJsonDepth;
    const Bytes document = nested(c.levels, c.inner);
    // A wide integer beside the document, one level down, takes the slow
    // path even when the document's innermost is empty.
    const Bytes slow = "[" + std::string(wide) + "," + nested(c.levels - 1, c.inner) + "]";
    EXPECT_EQ(readJson(document).has_value(), within);
    EXPECT_EQ(readJson(slow).has_value(), within);
    EXPECT_EQ(widenNumbers(document).has_value(), within);
    EXPECT_EQ(widenNumbers(slow).has_value(), within);

    const Bytes envelope = R"({"v":1,"id":"a","kind":"a.b","body":{},"x":)" + nested(c.levels - 1, c.inner) + "}";
    const Bytes slowEnvelope = R"({"v":1,"id":"a","kind":"a.b","body":{},"w":)" + std::string(wide) + R"(,"x":)" +
                               nested(c.levels - 1, c.inner) + "}";
    EXPECT_EQ(Envelope::validate(envelope).has_value(), within);
    EXPECT_EQ(Envelope::validate(slowEnvelope).has_value(), within);
  }
}

}  // namespace
}  // namespace velmora
