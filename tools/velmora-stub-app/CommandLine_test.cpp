#include "CommandLine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

using Verdict = StubApp::Verdict;

std::expected<CommandLine, std::string> parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return parseCommandLine(pointers);
}

class StubCommandLineTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& contents) {
    const std::string path = directory.path() + "/" + name;
    std::ofstream(path) << contents;
    return path;
  }

  testing::TempDirectory directory;
};

TEST_F(StubCommandLineTest, SettingsAreTakenAsGiven) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->socketPath, std::nullopt);
  EXPECT_EQ(defaults->options.verdict, Verdict::take);
  EXPECT_EQ(defaults->options.rev, 1);
  EXPECT_EQ(defaults->options.fetchCookiesURL, std::nullopt);
  EXPECT_FALSE(defaults->help || defaults->version);

  const auto all =
      parse({"--socket", "/tmp/s.sock", "--verdict", "silent", "--rev", "-9223372036854775808", "--fetch-cookies",
             "https://example.com/\xc3\xa9", "--config", file("config.json", R"({"maxConcurrent":3})")});
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->socketPath, "/tmp/s.sock");
  EXPECT_EQ(all->options.verdict, Verdict::silent);
  EXPECT_EQ(all->options.rev, INT64_MIN);
  EXPECT_EQ(all->options.fetchCookiesURL, "https://example.com/\xc3\xa9");
  EXPECT_EQ(all->options.config, nlohmann::json({{"maxConcurrent", 3}}));

  // Help and version answer at once, whatever follows.
  for (const auto& [arguments, help, version] : std::vector<std::tuple<std::vector<std::string>, bool, bool>>{
           {{"-h", "--bogus"}, true, false}, {{"--help"}, true, false}, {{"--rev", "2", "--version"}, false, true}}) {
    const auto parsed = parse(arguments);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->help, help);
    EXPECT_EQ(parsed->version, version);
  }
}

TEST_F(StubCommandLineTest, EachMistakeIsNamedOnOneLine) {
  const std::string config = directory.path() + "/config.json";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--sock", "x"}, R"(unknown argument "--sock")"},
      {{"--socket"}, "--socket needs a value"},
      {{"--rev", "1", "--rev", "2"}, "--rev is given more than once"},
      {{"--verdict", "maybe"}, R"(--verdict must be one of take, decline, silent, error, not "maybe")"},
      {{"--rev", "1.5"}, R"(--rev must be a 64-bit integer, not "1.5")"},
      {{"--rev", ""}, R"(--rev must be a 64-bit integer, not "")"},
      {{"--rev", "9223372036854775808"}, R"(--rev must be a 64-bit integer, not "9223372036854775808")"},
      {{"--fetch-cookies", "\xff"}, "--fetch-cookies must be UTF-8 text, not \"\xef\xbf\xbd\""},  // U+FFFD
      {{"--config", config}, "cannot read config file \"" + config + "\": No such file or directory"},
      {{"--config", file("broken.json", "{")},
       "config file \"" + directory.path() + "/broken.json\" is not valid JSON"},
      {{"--config", file("list.json", "[]")},
       "config file \"" + directory.path() + "/list.json\" does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = parse(c.arguments);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora
