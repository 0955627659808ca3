// velmora-stub-app run as a process: the socket it makes and removes, what
// it answers, its log, its exit statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/Files.h"
#include "platform/testing/TempDirectory.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::ChildProcess;
using testing::ExitStatus;
using testing::readFile;
using testing::TimedFrames;
using testing::writeFile;

constexpr std::int64_t appMaxMessageSize = 67108864;
constexpr auto patience = 5000ms;
// A crowd's last bridges wait for the ones before them to be answered and end.
constexpr auto crowdPatience = 30000ms;
constexpr auto oneShotLinger = 200ms;

const std::string logPrefix = "[velmora-stub-app] ";

// The payload's JSON object, or an empty one for anything else (nothing
// received included), so a test's checks fail instead of throwing.
nlohmann::json parsed(const std::optional<Bytes>& payload) {
  auto value = payload ? nlohmann::json::parse(*payload, nullptr, false) : nlohmann::json();
  return value.is_object() ? value : nlohmann::json::object();
}

class StubAppProgramTest : public ::testing::Test {
 protected:
  ChildProcess start(std::vector<std::string> arguments, ChildProcess::Options options = {}) {
    options.arguments = std::move(arguments);
    auto child = ChildProcess::start(VELMORA_STUB_APP_PATH, options);
    if (!child) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }

  // A stub on socketPath that has said it listens.
  ChildProcess startListening(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"--socket", socketPath});
    ChildProcess stub = start(std::move(arguments));
    EXPECT_EQ(stub.errorLine(patience), logPrefix + "listening on " + socketPath);
    return stub;
  }

  // `signal` ends the stub with status 0, and its socket is gone.
  void expectStopRemovingTheSocket(ChildProcess& stub, int signal) {
    ASSERT_TRUE(stub.signal(signal));
    EXPECT_EQ(stub.waitForExit(patience), ExitStatus::exited(0));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  }

  // A connection to socketPath, retried until the stub accepts within `patience`.
  UniqueFd connect() {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      auto connection = UnixSocket::connect(socketPath, 1s);
      if (connection) return std::move(*connection);
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << connection.error().description();
        return UniqueFd();
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // The stub's answers to a hello: the welcome and the push, checked here.
  static void expectHelloAnswered(TimedFrames& frames, std::string_view helloID) {
    ASSERT_TRUE(frames.send(R"({"v":1,"id":")" + std::string(helloID) + R"(","kind":"session.hello","body":{}})"));
    const auto welcome = parsed(frames.receive(patience));
    EXPECT_EQ(welcome.value("kind", ""), "session.welcome");
    EXPECT_EQ(welcome.value("re", ""), helloID);
    const auto push = parsed(frames.receive(patience));
    EXPECT_EQ(push.value("kind", ""), "config.push");
    EXPECT_FALSE(push.contains("re"));
  }

  testing::TempDirectory directory;
  const std::string socketPath = directory.path() + "/vm.sock";
};

TEST_F(StubAppProgramTest, AnswersEachConnectionOnItsOwn) {
  ChildProcess stub = startListening();
  const UniqueFd idle = connect();  // never sends; must not hold up the next one
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  ASSERT_TRUE(frames.send(R"({"v":1,"id":"h-1","kind":"session.hello","body":{"cookies":"SECRET"}})"));
  const auto welcome = parsed(frames.receive(patience));
  EXPECT_EQ(welcome.value("id", ""), "a-1");
  EXPECT_EQ(welcome.value("kind", ""), "session.welcome");
  EXPECT_EQ(welcome.value("re", ""), "h-1");
  const auto push = parsed(frames.receive(patience));
  EXPECT_EQ(push.value("id", ""), "a-2");
  EXPECT_EQ(push.value("kind", ""), "config.push");

  EXPECT_EQ(stub.errorLine(patience),
            logPrefix + R"(<- {"body":{"cookies":"[redacted]"},"id":"h-1","kind":"session.hello","v":1})");
  const auto welcomeLine = stub.errorLine(patience);
  EXPECT_TRUE(welcomeLine && welcomeLine->starts_with(logPrefix + R"(-> {"body":{"app":)")) << welcomeLine.value_or("");
  const auto pushLine = stub.errorLine(patience);
  EXPECT_TRUE(pushLine && pushLine->starts_with(logPrefix + R"(-> {"body":{"capture":)")) << pushLine.value_or("");
}

TEST_F(StubAppProgramTest, CommandLineShapesTheReplies) {
  const std::string config = directory.path() + "/config.json";
  writeFile(config, R"({"b":[1,2],"a":{"x":null},"a":"duplicate","rev":0})");
  ChildProcess stub = startListening({"--verdict", "decline", "--rev", "-7", "--fetch-cookies",
                                      "https://example.com/d\u00e9j\u00e0", "--config", config});
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  ASSERT_TRUE(frames.send(R"({"v":1,"id":"h","kind":"session.hello","body":{}})"));
  ASSERT_TRUE(frames.receive(patience));
  EXPECT_EQ(frames.receive(patience),
            R"({"body":{"a":{"x":null},"b":[1,2],"rev":-7},"id":"a-2","kind":"config.push","v":1})");
  EXPECT_EQ(
      frames.receive(patience),
      "{\"body\":{\"url\":\"https://example.com/d\u00e9j\u00e0\"},\"id\":\"a-3\",\"kind\":\"cookies.fetch\",\"v\":1}");
  ASSERT_TRUE(frames.send(R"({"v":1,"id":"o","kind":"grab.offer","body":{}})"));
  EXPECT_EQ(frames.receive(patience),
            R"({"body":{"decision":"decline"},"id":"a-4","kind":"grab.verdict","re":"o","v":1})");
}

TEST_F(StubAppProgramTest, StopsOnSignalAndRemovesItsSocket) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess stub = startListening();
    const UniqueFd client = connect();  // a connection still open does not delay the end
    TimedFrames frames(client.get(), appMaxMessageSize);
    expectHelloAnswered(frames, "h");
    ASSERT_NO_FATAL_FAILURE(expectStopRemovingTheSocket(stub, signal));
  }
}

TEST_F(StubAppProgramTest, NeverTakesALiveSocketOver) {
  ChildProcess first = startListening();
  ChildProcess second = start({"--socket", socketPath});
  EXPECT_EQ(second.waitForExit(patience), ExitStatus::exited(1));
  EXPECT_EQ(second.errorLine(patience), logPrefix + "bind: " + std::strerror(EADDRINUSE));
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  expectHelloAnswered(frames, "still-the-first");
}

TEST_F(StubAppProgramTest, RefusesAtOnceNextToAServerTooBusyToAccept) {
  auto busy = UnixSocket::listen(socketPath, 0);
  ASSERT_TRUE(busy.has_value());
  std::vector<UniqueFd> waiting;  // never accepted: the backlog fills
  while (waiting.size() < 64) {
    auto attempt = UnixSocket::connect(socketPath, 50ms);
    if (!attempt) break;
    waiting.push_back(std::move(*attempt));
  }
  ChildProcess stub = start({"--socket", socketPath});
  EXPECT_EQ(stub.waitForExit(patience), ExitStatus::exited(1));
  EXPECT_EQ(stub.errorToEnd(patience), logPrefix + "bind: " + std::strerror(EADDRINUSE) + "\n");
  EXPECT_TRUE(fs::is_socket(socketPath));  // still the busy server's
}

// Opens the writing end of `fifo` once a reader has the other end open;
// until then the kernel refuses a non-blocking writer with ENXIO.
UniqueFd openWriterOnceRead(const std::string& fifo) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) return writer;
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(StubAppProgramTest, StopSignalEndsItDuringStartUp) {
  // Reading a configuration from a pipe nobody writes holds the start-up.
  // The signal is sent once the stub is reading it: before its program
  // starts, no program can take a signal.
  const std::string config = directory.path() + "/config.fifo";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess stub = start({"--socket", socketPath, "--config", config});
    const UniqueFd writer = openWriterOnceRead(config);
    ASSERT_TRUE(writer) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(expectStopRemovingTheSocket(stub, signal));
  }
}

// Clients beyond the 64 served wait: their connect succeeds and their
// frames wait in the socket until a served connection ends. A stop while
// they wait still ends the stub and removes its socket.
TEST_F(StubAppProgramTest, ConnectionsBeyondItsLimitWaitTheirTurnAndAStopStillEndsIt) {
  constexpr int limit = 64;
  ChildProcess stub = startListening();
  std::vector<UniqueFd> clients;
  for (int i = 1; i <= limit; ++i) {
    clients.push_back(connect());
    TimedFrames frames(clients.back().get(), appMaxMessageSize);
    ASSERT_TRUE(frames.send(R"({"v":1,"id":"p","kind":"session.ping","body":{}})"));
    ASSERT_EQ(parsed(frames.receive(patience)).value("kind", ""), "session.pong") << "connection " << i;
  }
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(connect());
    TimedFrames frames(waiting.back().get(), appMaxMessageSize);
    ASSERT_TRUE(frames.send(R"({"v":1,"id":"q","kind":"session.ping","body":{}})"));
    // Neither answered nor closed while the served ones last.
    EXPECT_FALSE(frames.receive(300ms).has_value());
    EXPECT_FALSE(frames.endsWithin(0ms));
  }

  // A connection that ends makes room for the first one waiting.
  clients.front().reset();
  TimedFrames first(waiting.front().get(), appMaxMessageSize);
  EXPECT_EQ(parsed(first.receive(patience)).value("kind", ""), "session.pong");

  ASSERT_NO_FATAL_FAILURE(expectStopRemovingTheSocket(stub, SIGTERM));
}

// 150 one-shot bridges started together against the stub, each ended as a
// browser ends a one-shot host once its hello is answered: all 150 hear the
// welcome, the ones beyond the stub's limit a little later.
TEST_F(StubAppProgramTest, ACrowdOfOneShotBridgesIsAnsweredInFull) {
  constexpr int bridgeCount = 150;
  ChildProcess stub = startListening();
  std::vector<ChildProcess> bridges;
  for (int i = 0; i < bridgeCount; ++i) {
    ChildProcess::Options options;
    options.arguments = {"chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/"};
    options.environment = testing::environmentWith({"VELMORA_SOCKET_PATH=" + socketPath});
    options.input = ChildProcess::Stream::pipe;
    options.error = ChildProcess::Stream::null;
    auto bridge = ChildProcess::start(VELMORA_BRIDGE_PATH, options);
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    bridges.push_back(std::move(*bridge));
  }
  // Every hello is on its way before the first bridge is ended, so the
  // crowd reaches the stub together.
  for (ChildProcess& bridge : bridges) {
    TimedFrames toBridge(bridge.input(), Framing::maxMessageSize);
    ASSERT_TRUE(toBridge.send(R"({"v":1,"id":"h-1","kind":"session.hello","body":{}})"));
  }
  // One thread a bridge: a bridge waiting its turn must not hold up reading
  // the others, whose ends make its room.
  std::atomic<int> answered = 0;
  std::vector<std::thread> browsers;
  for (ChildProcess& bridge : bridges) {
    browsers.emplace_back([&bridge, &answered] {
      TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
      if (parsed(fromBridge.receive(crowdPatience)).value("kind", "") == "session.welcome") ++answered;
      // A browser ends a one-shot host a moment after its answer, once the
      // extension has it: long enough here for the crowd to overlap.
      std::this_thread::sleep_for(oneShotLinger);
      bridge.closeInput();
    });
  }
  for (std::thread& browser : browsers) browser.join();
  RecordProperty("answered", answered.load());
  EXPECT_EQ(answered.load(), bridgeCount);
  for (ChildProcess& bridge : bridges) EXPECT_EQ(bridge.waitForExit(patience), ExitStatus::exited(0));
}

TEST_F(StubAppProgramTest, LeavesASocketThatIsNoLongerItsOwn) {
  ChildProcess first = startListening();
  fs::remove(socketPath);  // someone clears the path, and another server binds it
  ChildProcess second = startListening();
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.waitForExit(patience), ExitStatus::exited(0));
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  expectHelloAnswered(frames, "still-served");
}

TEST_F(StubAppProgramTest, BadArgumentsExitWithStatusTwo) {
  const std::string invalidJson = directory.path() + "/invalid.json";
  writeFile(invalidJson, R"({"a":)");
  const std::string array = directory.path() + "/array.json";
  writeFile(array, "[]");
  const std::string withByteOrderMark = directory.path() + "/bom.json";
  writeFile(withByteOrderMark, "\xEF\xBB\xBF{}");
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    std::string line;  // after the program's name
  } cases[] = {
      {"unknown argument", {"--verbose"}, R"(unknown argument "--verbose")"},
      {"positional argument", {"extra"}, R"(unknown argument "extra")"},
      {"missing value", {"--rev"}, "--rev needs a value"},
      {"repeated option", {"--rev", "1", "--rev", "2"}, "--rev is given more than once"},
      {"unknown verdict",
       {"--verdict", "Take"},
       R"(--verdict must be one of take, decline, silent, error, not "Take")"},
      {"fractional rev", {"--rev", "1.5"}, R"(--rev must be a 64-bit integer, not "1.5")"},
      {"empty rev", {"--rev", ""}, R"(--rev must be a 64-bit integer, not "")"},
      {"rev past 64 bits",
       {"--rev", "9223372036854775808"},
       R"(--rev must be a 64-bit integer, not "9223372036854775808")"},
      {"cookie URL not UTF-8",
       {"--fetch-cookies", "http://a/\xC3("},
       "--fetch-cookies must be UTF-8 text, not \"http://a/\xEF\xBF\xBD(\""},
      {"missing config",
       {"--config", directory.path() + "/none.json"},
       "cannot read config file \"" + directory.path() + "/none.json\": No such file or directory"},
      {"config that is a directory",
       {"--config", directory.path()},
       "cannot read config file \"" + directory.path() + "\": Is a directory"},
      {"config not JSON", {"--config", invalidJson}, "config file \"" + invalidJson + "\" is not valid JSON"},
      {"config with a byte-order mark",
       {"--config", withByteOrderMark},
       "config file \"" + withByteOrderMark + "\" is not valid JSON"},
      {"config not an object", {"--config", array}, "config file \"" + array + "\" does not hold a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--socket", socketPath};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess stub = start(arguments);
    EXPECT_EQ(stub.waitForExit(patience), ExitStatus::exited(2));
    const auto log = stub.errorToEnd(patience);
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, "velmora-stub-app: " + c.line + "\nTry 'velmora-stub-app --help'.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
  }
}

TEST_F(StubAppProgramTest, SocketThatCannotBeMadeExitsWithStatusOne) {
  const std::string regularFile = directory.path() + "/file";
  writeFile(regularFile, "keep me");
  const std::string shared = directory.path() + "/shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_all);
  const std::string link = directory.path() + "/link";
  fs::create_directory_symlink(directory.path(), link);
  const std::string tooLong = directory.path() + "/" + std::string(104 - directory.path().size() - 1, 's');
  struct Case {
    std::string_view name;
    std::string path;
    std::string line;
  };
  std::vector<Case> cases = {
      {"a regular file in the way", regularFile, "bind: Address already in use"},
      {"directory others can write", shared + "/vm.sock",
       "refusing socket directory " + shared + ": it is writable by group or others"},
      {"directory that is a link", link + "/vm.sock", "refusing socket directory " + link + ": it is a symbolic link"},
      {"path too long", tooLong, "socket path too long (104 bytes): File name too long"},
  };
  // Only root can hand a directory to another account.
  const std::string foreign = directory.path() + "/foreign";
  fs::create_directory(foreign);
  if (::chown(foreign.c_str(), 65534, 65534) == 0) {
    cases.push_back({"directory of another account", foreign + "/vm.sock",
                     "refusing socket directory " + foreign + ": it is not owned by this user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess stub = start({"--socket", c.path});
    EXPECT_EQ(stub.waitForExit(patience), ExitStatus::exited(1));
    EXPECT_EQ(stub.errorToEnd(patience), logPrefix + c.line + "\n");
  }
  EXPECT_EQ(readFile(regularFile), "keep me");
  EXPECT_EQ(fs::directory_iterator(shared), fs::directory_iterator());
}

TEST_F(StubAppProgramTest, ClosedStandardStreamsDoNotCaptureConnections) {
  // With 0 and 2 closed, the listening socket would take 0 and the first
  // connection 2, where log lines are written.
  ChildProcess::Options options;
  options.input = ChildProcess::Stream::closed;
  options.output = ChildProcess::Stream::null;
  options.error = ChildProcess::Stream::closed;
  ChildProcess stub = start({"--socket", socketPath}, options);
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  expectHelloAnswered(frames, "h");
  ASSERT_TRUE(frames.send(R"({"v":1,"id":"p","kind":"session.ping","body":{}})"));
  EXPECT_EQ(frames.receive(patience), R"({"body":{},"id":"a-3","kind":"session.pong","re":"p","v":1})");
}

TEST_F(StubAppProgramTest, StalledStandardErrorHoldsUpNothing) {
  // Nobody reads the stub's standard error: its pipe fills after a few
  // hundred lines, and the stub must keep serving and still stop on time.
  ChildProcess stub = start({"--socket", socketPath});
  const UniqueFd client = connect();
  TimedFrames frames(client.get(), appMaxMessageSize);
  const std::string id(120, 'p');
  constexpr int pings = 2000;
  for (int i = 1; i <= pings; ++i) {
    ASSERT_TRUE(frames.send(R"({"v":1,"id":")" + id + R"(","kind":"session.ping","body":{}})"));
    const auto pong = parsed(frames.receive(patience));
    ASSERT_EQ(pong.value("id", ""), "a-" + std::to_string(i));
  }
  ASSERT_NO_FATAL_FAILURE(expectStopRemovingTheSocket(stub, SIGTERM));
}

}  // namespace
}  // namespace velmora
