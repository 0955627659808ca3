// The programs run with a file-size limit (RLIMIT_FSIZE) that their log or
// output file has reached: a write past it fails as one to a full disk does,
// and each program takes that path instead of being ended by SIGXFSZ.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/Framing.h"
#include "VelmoraWire/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::ChildProcess;
using testing::environmentWith;
using testing::ExitStatus;
using testing::TimedFrames;

constexpr auto patience = 5000ms;
constexpr std::size_t fileSizeLimit = 4096;
constexpr std::int64_t hostMaxFrameSize = 64 * 1024 * 1024;
const std::string hello = R"({"v":1,"id":"h-1","kind":"session.hello","body":{}})";

enum class Stream { output = 1, error = 2 };

class FileSizeLimitTest : public ::testing::Test {
 protected:
  FileSizeLimitTest() {
    // A program that has gone fails the test instead of ending it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::ofstream(full) << std::string(fileSizeLimit, '.');
  }

  // `program` under a file-size limit that `full` has reached, with `stream`
  // appended to `full` and the others as pipes the test holds. The shell
  // and prlimit become the program, so the child's pid is the program's.
  ChildProcess startAtLimit(Stream stream, const std::string& program, std::vector<std::string> arguments = {}) {
    ChildProcess::Options options;
    options.input = ChildProcess::Stream::pipe;
    options.environment = environmentWith({"VELMORA_SOCKET_PATH=" + socketPath});
    options.arguments = {"-c",
                         "file=$1; shift; exec prlimit --fsize=" + std::to_string(fileSizeLimit) + " -- \"$@\" " +
                             std::to_string(static_cast<int>(stream)) + ">>\"$file\"",
                         "sh", full, program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto child = ChildProcess::start("/bin/sh", options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(*child);
  }

  ChildProcess startStub() {
    ChildProcess::Options options;
    options.arguments = {"--socket", socketPath};
    auto stub = ChildProcess::start(VELMORA_STUB_APP_PATH, options);
    if (!stub) ADD_FAILURE() << stub.error();
    EXPECT_TRUE(stub->errorLine(patience).has_value());  // "listening on ..."
    return std::move(*stub);
  }

  // A connection to socketPath, retried until something accepts within `patience`.
  UniqueFd connect() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto connection = UnixSocket::connect(socketPath, 1s);
      if (connection || std::chrono::steady_clock::now() >= deadline) return std::move(connection).value_or(UniqueFd());
      std::this_thread::sleep_for(10ms);
    }
  }

  // The program wrote nothing past the limit.
  void expectFullFileUnchanged() { EXPECT_EQ(fs::file_size(full), fileSizeLimit); }

  testing::TempDirectory directory;
  const std::string socketPath = directory.path() + "/vm.sock";
  const std::string full = directory.path() + "/full.log";
};

TEST_F(FileSizeLimitTest, TheBridgeDropsLogLinesItCannotWriteAndRelays) {
  ChildProcess stub = startStub();
  ChildProcess bridge = startAtLimit(Stream::error, VELMORA_BRIDGE_PATH, {"chrome-extension://x/"});
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello));
  const auto welcome = fromBridge.receive(patience);
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->find(R"("kind":"session.welcome")"), std::string::npos) << *welcome;
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  expectFullFileUnchanged();
}

TEST_F(FileSizeLimitTest, TheBridgeEndsWithOutputFailedWhenItsOutputIsFull) {
  ChildProcess stub = startStub();
  ChildProcess bridge = startAtLimit(Stream::output, VELMORA_BRIDGE_PATH, {"chrome-extension://x/"});
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(hello));
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(1));
  const std::string log = bridge.errorToEnd(patience).value_or("");
  EXPECT_TRUE(log.ends_with("[velmora-bridge] exiting: outputFailed\n")) << log;
  expectFullFileUnchanged();
}

TEST_F(FileSizeLimitTest, TheStubServesWithAFullLogAndStillRemovesItsSocket) {
  ChildProcess stub = startAtLimit(Stream::error, VELMORA_STUB_APP_PATH, {"--socket", socketPath});
  const UniqueFd client = connect();
  ASSERT_TRUE(client);
  TimedFrames frames(client.get(), hostMaxFrameSize);
  ASSERT_TRUE(frames.send(hello));
  const auto welcome = frames.receive(patience);
  ASSERT_TRUE(welcome);
  EXPECT_NE(welcome->find(R"("kind":"session.welcome")"), std::string::npos) << *welcome;
  ASSERT_TRUE(stub.signal(SIGTERM));
  EXPECT_EQ(stub.waitForExit(patience), ExitStatus::exited(0));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  expectFullFileUnchanged();
}

TEST_F(FileSizeLimitTest, VelmoraSafariAnswersWithAFullLog) {
  ChildProcess stub = startStub();
  ChildProcess safari = startAtLimit(Stream::error, VELMORA_SAFARI_PATH);
  TimedFrames requests(safari.input(), hostMaxFrameSize);
  TimedFrames replies(safari.output(), hostMaxFrameSize);
  ASSERT_TRUE(requests.send(nlohmann::json{{"message", {{"hello", nlohmann::json::parse(hello)}}}}.dump()));
  const auto reply = replies.receive(patience);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("kind":"session.welcome")"), std::string::npos) << *reply;
  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
  expectFullFileUnchanged();
}

}  // namespace
}  // namespace velmora
