#include "platform/system/Check.h"

#include <gtest/gtest.h>

#include <expected>
#include <new>
#include <string>

#include "platform/system/OutOfMemory.h"
#include "platform/system/Propagate.h"

namespace velmora::platform {
namespace {

TEST(CheckDeathTest, ABrokenPromiseEndsTheProcessNamingItAndWhere) {
  check(true, "kept");
  EXPECT_DEATH(check(false, "the batch is one run of the buffer"),
               "^check failed at .*Check_test.cpp:[0-9]+: the batch is one run of the buffer\n$");
}

TEST(CheckDeathTest, AFailedAllocationEndsTheProcessWithOneLine) {
  EXPECT_DEATH(
      {
        endProcessOnOutOfMemory();
        std::get_new_handler()();
      },
      "^out of memory\n$");
}

struct Failure {
  std::string text;
};

// A wider error that the narrow one converts to, as a layer's error wraps
// the one below.
struct WrappedFailure {
  WrappedFailure(Failure inner) : text("wrapped: " + inner.text) {}
  std::string text;
};

std::expected<int, Failure> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(Failure{"empty"});
  return static_cast<int>(text.size());
}

std::expected<void, Failure> nonEmpty(std::string_view text) {
  if (text.empty()) return std::unexpected(Failure{"nothing to check"});
  return {};
}

std::expected<int, WrappedFailure> doubled(std::string_view first, std::string_view second) {
  VELMORA_RETURN_IF_ERROR(nonEmpty(second));
  VELMORA_ASSIGN_OR_RETURN(const int a, parse(first));
  VELMORA_ASSIGN_OR_RETURN(const int b, parse(second));
  return 2 * (a + b);
}

TEST(PropagateTest, TheFirstErrorIsPassedOnConvertedAndValuesFlowThrough) {
  const struct {
    std::string_view first, second;
    std::expected<int, std::string> outcome;
  } cases[] = {
      {"ab", "c", 6},
      {"", "c", std::unexpected("wrapped: empty")},
      {"ab", "", std::unexpected("wrapped: nothing to check")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "|" + std::string(c.second));
    const auto result = doubled(c.first, c.second);
    ASSERT_EQ(result.has_value(), c.outcome.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.outcome);
    } else {
      EXPECT_EQ(result.error().text, c.outcome.error());
    }
  }
}

}  // namespace
}  // namespace velmora::platform
