#include "platform/system/OptionParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

TEST(OptionParserTest, TakesEachArgumentInOrderAndStopsAtTheFirstProblem) {
  const struct {
    std::string_view name;
    std::vector<const char*> arguments;
    std::vector<std::string> taken;  // what the handlers saw, in order
    std::string problem;             // empty: none
  } kCases[] = {
      {"nothing", {}, {}, ""},
      {"options, values and operands",
       {"--name", "v", "-f", "op", "--name", "w"},
       {"--name=v", "-f=", "operand op", "--name=w"},
       ""},
      {"a value that looks like an option", {"--name", "--name"}, {"--name=--name"}, ""},
      {"an empty value", {"--name", ""}, {"--name="}, ""},
      {"a value missing at the end", {"-f", "--name"}, {"-f="}, "--name needs a value"},
      {"a handler's problem ends the reading", {"--name", "bad", "--name"}, {"--name=bad"}, "bad value"},
      {"an operand's problem ends the reading", {"-x", "--name"}, {"operand -x"}, "unknown option -x"},
      {"an option that ends the command line", {"-f", "-h", "--name", "-x"}, {"-f=", "-h="}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> taken;
    const auto record = [&taken](std::string_view name) {
      return [&taken, name](std::string_view value) -> OptionResult {
        taken.push_back(std::string(name) + "=" + std::string(value));
        if (value == "bad") return std::unexpected("bad value");
        return {};
      };
    };
    const Option options[] = {
        {"--name", true, record("--name")},
        {"-f", false, record("-f")},
        {"-h", false, record("-h"), true},
    };
    const auto parsed = parseOptions(c.arguments, options, [&taken](std::string_view argument) -> OptionResult {
      taken.push_back("operand " + std::string(argument));
      if (argument.starts_with("-")) return std::unexpected("unknown option " + std::string(argument));
      return {};
    });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(parsed.has_value() ? "" : parsed.error(), c.problem);
  }
}

}  // namespace
}  // namespace velmora::platform
