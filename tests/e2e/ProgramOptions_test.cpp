// Every program of the project explains itself the same way: --help and -h
// print the usage on stdout, --version the project's version, both with
// status 0; a bad command line gets one line behind the program's name and
// a hint on stderr, with status 2.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/testing/ChildProcess.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

constexpr auto patience = 5000ms;

testing::Ran run(const std::string& program, std::vector<std::string> arguments) {
  ChildProcess::Options options;
  options.arguments = std::move(arguments);
  return testing::runToEnd(program, options, patience);
}

TEST(ProgramOptionsTest, EveryProgramAnswersHelpVersionAndBadArgumentsAlike) {
  const struct {
    std::string name;
    std::string path;
    // A command line the program refuses; empty for the two programs whose
    // arguments come from a browser and are never refused.
    std::vector<std::string> bad;
  } kPrograms[] = {
      {"velmora-bridge", VELMORA_BRIDGE_PATH, {}},
      {"VelmoraSafari", VELMORA_SAFARI_PATH, {}},
      {"velmora-stub-app", VELMORA_STUB_APP_PATH, {"--verdict"}},
      {"velmora-open", VELMORA_OPEN_PATH, {"-g"}},
      {"velmora-codesign", VELMORA_CODESIGN_PATH, {"frobnicate"}},
      {"velmora-fake-browser", VELMORA_FAKE_BROWSER_PATH, {"--bogus"}},
      {"velmora-bridge-install", VELMORA_BRIDGE_INSTALL_PATH, {"--bogus"}},
  };
  for (const auto& program : kPrograms) {
    SCOPED_TRACE(program.name);
    for (const std::string help : {"--help", "-h"}) {
      const testing::Ran outcome = run(program.path, {help});
      EXPECT_EQ(outcome.status, ExitStatus::exited(0));
      EXPECT_TRUE(outcome.output.starts_with("usage: " + program.name)) << outcome.output;
      EXPECT_EQ(outcome.error, "");
    }
    const testing::Ran version = run(program.path, {"--version"});
    EXPECT_EQ(version.status, ExitStatus::exited(0));
    EXPECT_EQ(version.output, program.name + " " + VELMORA_PROJECT_VERSION + "\n");
    if (program.bad.empty()) continue;
    const testing::Ran bad = run(program.path, program.bad);
    EXPECT_EQ(bad.status, ExitStatus::exited(2));
    EXPECT_EQ(bad.output, "");
    EXPECT_TRUE(bad.error.starts_with(program.name + ": ")) << bad.error;
    EXPECT_TRUE(bad.error.ends_with("\nTry '" + program.name + " --help'.\n")) << bad.error;
  }
}

}  // namespace
}  // namespace velmora
