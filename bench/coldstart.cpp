// How soon a freshly started host answers, as a browser meets it on every
// runtime.sendNativeMessage and every connectNative: start the program, write
// a session.hello, time the first frame that comes back; then close its input
// and time its exit. velmora-bridge (on the socket-path override, so no
// launch and no signature check) takes turns with the floor (a static relay
// that only connects and copies bytes, built with this benchmark) and
// `socat -b 65536`, start after start, against one echoing application.
// Beside them, the bridge's test build (which trusts the test trust store)
// with its application check on, against a signed copy of the stub
// application, and the same build on the override against the same stub: the
// difference is what the check adds, shown next to the check done alone.
// Then the same test build against two signed applications of a size a
// desktop application's main executable has (150 MB unless --large-mb says
// otherwise): on the override (check off), checked in full (unsealed), and
// checked on its seal (sealed; as root only, since only root's seals hold).
//
//   coldstart [--starts N] [--large-mb MB] [--bridge PATH]... [--checking-bridge PATH]...
//
// Each --bridge adds a row (an earlier build, say); the first is the one the
// targets are checked on. Each --checking-bridge adds a row of another test
// build of the bridge with its check on, against the same signed stub.
// Prints min, p50 and p90 of each figure for each program (milliseconds),
// then the targets on the p50 ratios to the floor.
// Exit status 1 when one is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/testing/Frames.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "bench/BenchApp.h"
#include "bench/FigureTargets.h"
#include "bench/Options.h"
#include "bench/Relay.h"
#include "bench/SignedApp.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 10s;
constexpr std::string_view hello = R"({"body":{},"id":"cold-1","kind":"session.hello","v":1})";

struct Start {
  double firstReplyMs;
  double exitMs;
};

double millisecondsSince(Clock::time_point then) {
  return std::chrono::duration<double, std::milli>(Clock::now() - then).count();
}

Start measureOneStart(const Relay& relay) {
  const auto started = Clock::now();
  testing::ChildProcess child = start(relay);
  testing::TimedFrames frames(child.input(), Framing::maxMessageSize);
  testing::TimedFrames replies(child.output(), Framing::maxMessageSize);
  if (!frames.send(hello) || !replies.receive(patience)) {
    std::fprintf(stderr, "%s did not answer the hello\n", relay.name.c_str());
    std::exit(2);
  }
  Start figures{millisecondsSince(started), 0};
  const auto closed = Clock::now();
  child.closeInput();
  if (!child.waitForExit(patience)) {
    std::fprintf(stderr, "%s did not exit after its input closed\n", relay.name.c_str());
    std::exit(2);
  }
  figures.exitMs = millisecondsSince(closed);
  return figures;
}

struct Measured {
  Relay relay;
  std::vector<double> firstReply, exit;
};

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  int starts = 200;
  std::size_t largeMB = 150;
  std::vector<std::string> bridgePaths;
  std::vector<std::string> checkingBridgePaths;
  const bool understood = readOptions(argc, argv,
                                      {{"--starts",
                                        [&](std::string_view value) {
                                          starts = atLeast(value, 1);
                                          return true;
                                        }},
                                       {"--large-mb",
                                        [&](std::string_view value) {
                                          largeMB = static_cast<std::size_t>(atLeast(value, 0));
                                          return true;
                                        }},
                                       {"--bridge",
                                        [&](std::string_view value) {
                                          bridgePaths.emplace_back(value);
                                          return true;
                                        }},
                                       {"--checking-bridge", [&](std::string_view value) {
                                          checkingBridgePaths.emplace_back(value);
                                          return true;
                                        }}});
  if (!understood) {
    std::fprintf(stderr,
                 "usage: coldstart [--starts N] [--large-mb MB] [--bridge PATH]... [--checking-bridge PATH]...\n");
    return 2;
  }
  velmora::testing::TempDirectory directory;
  const std::string socket = directory.path() + "/vm.sock";
  BenchApp app(socket);
  const auto environment = velmora::testing::environmentWith({"VELMORA_SOCKET_PATH=" + socket});
  if (bridgePaths.empty()) bridgePaths.emplace_back(VELMORA_BRIDGE_PATH);
  std::vector<Measured> relays = {
      {{"velmora-bridge", bridgePaths[0], {"chrome-extension://bench/"}, environment}, {}, {}},
      {{"floor relay", VELMORA_FLOOR_RELAY_PATH, {}, environment}, {}, {}},
      {{"socat -b 65536", "/usr/bin/socat", {"-b", "65536", "STDIO", "UNIX-CONNECT:" + socket}, environment}, {}, {}},
  };
  SignedApp signedApp(VELMORA_STUB_APP_PATH);
  // Nothing is launched: the signed application listens already.
  const auto checkingEnvironment =
      velmora::testing::environmentWith({"VELMORA_TEAM_ID=" + signedApp.teamID(), "VELMORA_NO_LAUNCH=1"});
  relays.push_back(
      {{"check on, signed stub", VELMORA_CHECKING_BRIDGE_PATH, {"chrome-extension://bench/"}, checkingEnvironment},
       {},
       {}});
  relays.push_back({{"check off, same stub",
                     VELMORA_CHECKING_BRIDGE_PATH,
                     {"chrome-extension://bench/"},
                     velmora::testing::environmentWith({"VELMORA_SOCKET_PATH=" + signedApp.socketPath()})},
                    {},
                    {}});
  constexpr std::size_t checkOn = 3, checkOff = 4;
  // The large applications, signed by the same authority: one sealed, one not.
  const bool sealing = ::geteuid() == 0;
  std::optional<SignedApp> largeSealed, largeUnsealed;
  std::optional<std::size_t> largeOff, largeFull, largeOnSeal;
  const std::string largeName = std::to_string(largeMB) + " MB: ";
  if (largeMB > 0) {
    largeSealed.emplace(VELMORA_STUB_APP_PATH, largeMB * 1'000'000, &signedApp.authority());
    largeUnsealed.emplace(VELMORA_STUB_APP_PATH, largeMB * 1'000'000, &signedApp.authority());
    const auto checking = [&](const std::string& name, const SignedApp& app) {
      relays.push_back({{name,
                         VELMORA_CHECKING_BRIDGE_PATH,
                         {"chrome-extension://bench/"},
                         velmora::testing::environmentWith({"VELMORA_TEAM_ID=" + app.teamID(), "VELMORA_NO_LAUNCH=1"})},
                        {},
                        {}});
      return relays.size() - 1;
    };
    relays.push_back({{largeName + "check off",
                       VELMORA_CHECKING_BRIDGE_PATH,
                       {"chrome-extension://bench/"},
                       velmora::testing::environmentWith({"VELMORA_SOCKET_PATH=" + largeSealed->socketPath()})},
                      {},
                      {}});
    largeOff = relays.size() - 1;
    largeFull = checking(largeName + "unsealed", *largeUnsealed);
    if (sealing) {
      largeSealed->seal();
      largeOnSeal = checking(largeName + "sealed", *largeSealed);
    } else {
      std::printf("not root: no sealed row (only root's seals are honoured)\n");
    }
  }
  for (std::size_t i = 1; i < bridgePaths.size(); ++i) {
    relays.push_back({{bridgePaths[i], bridgePaths[i], {"chrome-extension://bench/"}, environment}, {}, {}});
  }
  for (const std::string& path : checkingBridgePaths) {
    relays.push_back({{"check on: " + path, path, {"chrome-extension://bench/"}, checkingEnvironment}, {}, {}});
  }
  std::vector<double> checks, freshChecks;
  // Start after start, in turn and in an order shuffled every round, so that
  // a spell of other work on the machine falls on every program alike, and
  // so does following the start that hashed 150 MB (which leaves the
  // processor's caches cold for the next; a rotating order would give every
  // round the same neighbours).
  std::vector<std::size_t> order(relays.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffler(2027);
  for (int round = 0; round < starts; ++round) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t next : order) {
      Measured& measured = relays[next];
      const Start figures = measureOneStart(measured.relay);
      measured.firstReply.push_back(figures.firstReplyMs);
      measured.exit.push_back(figures.exitMs);
    }
    checks.push_back(signedApp.checkOnceMilliseconds());
    freshChecks.push_back(signedApp.checkInFreshProcessMilliseconds(VELMORA_CODESIGN_PATH));
  }
  std::printf(
      "%d starts each, ms            first reply (min / p50 / p90)    exit after stdin closes (min / p50 / p90)\n",
      starts);
  for (const Measured& measured : relays) {
    const Spread reply = spreadOf(measured.firstReply);
    const Spread exit = spreadOf(measured.exit);
    std::printf("  %-28.28s %7.2f / %7.2f / %7.2f        %7.2f / %7.2f / %7.2f\n", measured.relay.name.c_str(),
                reply.min, reply.p50, reply.p90, exit.min, exit.p50, exit.p90);
  }
  const double bridgeReply = spreadOf(relays[0].firstReply).p50, floorReply = spreadOf(relays[1].firstReply).p50;
  const double socatReply = spreadOf(relays[2].firstReply).p50;
  const double bridgeExit = spreadOf(relays[0].exit).p50, floorExit = spreadOf(relays[1].exit).p50;
  std::printf("first reply p50: %.2fx the floor, %.2fx socat\n", bridgeReply / floorReply, bridgeReply / socatReply);
  const Spread check = spreadOf(checks), freshCheck = spreadOf(freshChecks);
  const double executableMB = static_cast<double>(std::filesystem::file_size(signedApp.executable())) / 1e6;
  const double checkOnReply = spreadOf(relays[checkOn].firstReply).p50;
  const double checkAdds = checkOnReply - spreadOf(relays[checkOff].firstReply).p50;
  std::printf(
      "the check alone of a %.2f MB executable, min / p50 / p90 ms: %.2f / %.2f / %.2f in a warm process "
      "(%.2f ms per MB), %.2f / %.2f / %.2f in a fresh one (%.2f ms per MB)\n",
      executableMB, check.min, check.p50, check.p90, check.p50 / executableMB, freshCheck.min, freshCheck.p50,
      freshCheck.p90, freshCheck.p50 / executableMB);
  std::printf("the check adds %.2f ms to the bridge's first reply (p50)\n", checkAdds);
  std::vector<FigureTarget> targets = {
      {"first reply p50, x the floor (<= 1.5)", bridgeReply / floorReply, 1.5, false},
      {"exit after stdin closes p50, x the floor (<= 1.5)", bridgeExit / floorExit, 1.5, false},
      {"check on: first reply p50 - (floor + fresh check), ms (<= 0)", checkOnReply - (floorReply + freshCheck.p50),
       0.0, false},
  };
  const std::string sealedTarget = largeName + "sealed: first reply p50, x check off (<= 1.2)";
  if (largeOff) {
    const double off = spreadOf(relays[*largeOff].firstReply).p50;
    const double full = spreadOf(relays[*largeFull].firstReply).p50;
    std::printf("%sthe full check adds %.2f ms to the first reply (p50)", largeName.c_str(), full - off);
    if (largeOnSeal) {
      const double sealed = spreadOf(relays[*largeOnSeal].firstReply).p50;
      std::printf(", the sealed check %.2f ms", sealed - off);
      targets.push_back({sealedTarget.c_str(), sealed / off, 1.2, false});
    }
    std::printf("\n");
  }
  return printFigureTargets(targets) == 0 ? 0 : 1;
}
