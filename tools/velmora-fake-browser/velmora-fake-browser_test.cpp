// velmora-fake-browser against hosts that break the stream the way real
// hosts do: it must fail as a browser fails, not carry on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ExitStatus;

constexpr auto patience = 10s;

TEST(FakeBrowserTest, ReportsWhatIsNotAFrameAndFails) {
  velmora::testing::TempDirectory directory;
  const struct {
    std::string_view name;
    std::string script;  // the host's body, after it has read nothing
    std::string_view report;
  } kCases[] = {
      {"stray print", "printf 'hello world\\n'",
       R"(bad frame from the host: its first bytes "hello world\n" read as a length of 1819043176 bytes, more than a browser takes)"},
      {"short length, not JSON", "printf '\\005\\000\\000\\000hello'",
       R"(bad frame from the host: its first bytes "\x05\x00\x00\x00hello" read as a length of 5 bytes, and those bytes are not JSON)"},
      {"frame cut short", "printf '\\010\\000\\000\\000{}'",
       R"(its first bytes "\x08\x00\x00\x00{}" read as a length of 8 bytes, but only 2 arrived before the host's output ended)"},
      {"good frame, then a stray byte", "printf '\\002\\000\\000\\000{}x'",
       R"(bad frame from the host: its first bytes "x" ended its output before a length was complete)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string host = directory.path() + "/host.sh";
    fs::remove(host);
    std::ofstream(host) << "#!/bin/sh\n" << c.script << "\nexec cat >/dev/null\n";
    fs::permissions(host, fs::perms::owner_all);

    ChildProcess::Options options;
    options.arguments = {"--host", host, "--quiet-ms", "3000", R"({"v":1,"id":"x","kind":"ping","body":{}})"};
    const auto [status, output, error] = testing::runToEnd(VELMORA_FAKE_BROWSER_PATH, options, patience);
    // A bad frame stops the host at once (a cut frame shows only
    // when the host's output ends).
    EXPECT_EQ(status, ExitStatus::exited(3)) << error;
    EXPECT_NE(error.find(c.report), std::string::npos) << error;
    if (c.name == "good frame, then a stray byte") {
      EXPECT_EQ(output, "{}\n");
    } else {
      EXPECT_EQ(output, "");
    }
  }
}

}  // namespace
}  // namespace velmora
