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

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "tests/e2e/BridgeProcess.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::bridge_process;

constexpr std::size_t fileSizeLimit = 4096;
constexpr std::int64_t hostMaxFrameSize = 64 * 1024 * 1024;
const std::string helloPayload = hello();

// The welcome among `frames`' next payload, which may be wrapped in a reply.
void expectWelcome(TimedFrames& frames) {
  const auto payload = frames.receive(patience);
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find(R"("kind":"session.welcome")"), std::string::npos) << *payload;
}

enum class Stream { output = 1, error = 2 };

class FileSizeLimitTest : public BridgeProgramTest {
 protected:
  FileSizeLimitTest() { std::ofstream(full) << std::string(fileSizeLimit, '.'); }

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

  const std::string full = directory.path() + "/full.log";
};

TEST_F(FileSizeLimitTest, TheBridgeDropsLogLinesItCannotWriteAndRelays) {
  ChildProcess stub = startStub();
  ChildProcess bridge = startAtLimit(Stream::error, VELMORA_BRIDGE_PATH, {origin});
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(helloPayload));
  expectWelcome(fromBridge);
  bridge.closeInput();
  EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
  expectFullFileUnchanged();
}

TEST_F(FileSizeLimitTest, TheBridgeEndsWithOutputFailedWhenItsOutputIsFull) {
  ChildProcess stub = startStub();
  ChildProcess bridge = startAtLimit(Stream::output, VELMORA_BRIDGE_PATH, {origin});
  TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
  ASSERT_TRUE(toBridge.send(helloPayload));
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
  ASSERT_TRUE(frames.send(helloPayload));
  expectWelcome(frames);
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
  ASSERT_TRUE(requests.send(nlohmann::json{{"message", {{"hello", nlohmann::json::parse(helloPayload)}}}}.dump()));
  expectWelcome(replies);
  safari.closeInput();
  EXPECT_EQ(safari.waitForExit(patience), ExitStatus::exited(0));
  expectFullFileUnchanged();
}

}  // namespace
}  // namespace velmora
