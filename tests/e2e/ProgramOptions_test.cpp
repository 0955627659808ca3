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

struct Outcome {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
};

Outcome run(const std::string& program, std::vector<std::string> arguments) {
  ChildProcess::Options options;
  options.arguments = std::move(arguments);
  auto child = ChildProcess::start(program, options);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  Outcome outcome;
  outcome.out = child->outputToEnd(patience).value_or("(no end)");
  outcome.err = child->errorToEnd(patience).value_or("(no end)");
  outcome.status = child->waitForExit(patience);
  return outcome;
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
      const Outcome outcome = run(program.path, {help});
      EXPECT_EQ(outcome.status, ExitStatus::exited(0));
      EXPECT_TRUE(outcome.out.starts_with("usage: " + program.name)) << outcome.out;
      EXPECT_EQ(outcome.err, "");
    }
    const Outcome version = run(program.path, {"--version"});
    EXPECT_EQ(version.status, ExitStatus::exited(0));
    EXPECT_EQ(version.out, program.name + " " + VELMORA_PROJECT_VERSION + "\n");
    if (program.bad.empty()) continue;
    const Outcome bad = run(program.path, program.bad);
    EXPECT_EQ(bad.status, ExitStatus::exited(2));
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with(program.name + ": ")) << bad.err;
    EXPECT_TRUE(bad.err.ends_with("\nTry '" + program.name + " --help'.\n")) << bad.err;
  }
}

}  // namespace
}  // namespace velmora
