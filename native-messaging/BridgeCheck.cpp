#include "native-messaging/BridgeCheck.h"

#include <vector>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/socket/Branding.h"
#include "native-messaging/HostProcess.h"

namespace velmora::BridgeCheck {
namespace {

using Kind = ListenerCheck::Finding::Kind;

constexpr std::string_view helloID = "check-1";
// After the extension goes, the bridge ends at once; this is plenty.
constexpr std::chrono::seconds exitTimeout{3};

std::string hello() {
  return R"({"body":{},"id":")" + std::string(helloID) + R"(","kind":"session.hello","v":1})";
}

bool isWelcome(const Bytes& payload) {
  const auto envelope = readJson(paddedBytes(payload));
  if (!envelope || !envelope->is_object()) return false;
  const auto kind = envelope->find("kind");
  const auto re = envelope->find("re");
  return kind != envelope->end() && *kind == "session.welcome" && re != envelope->end() && *re == helloID;
}

// Lines on the bridge's stderr that are not its own: what the programs it
// started (the launcher) had to say.
std::vector<std::string> othersLines(const std::vector<std::string>& log) {
  const std::string own = "[" + std::string(Branding::bridgeExecutableName) + "] ";
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (!line.starts_with(own)) lines.push_back(line);
  }
  return lines;
}

std::string whyNoWelcome(const Settings& settings, const std::vector<std::string>& log) {
  const ListenerCheck::Finding finding = ListenerCheck::examine(settings.socketPath, settings.expectation);
  switch (finding.kind) {
    case Kind::noSocket: {
      if (!settings.launches) {
        return finding.text + ", and the bridge does not start the application here (" +
               "VELMORA_NO_LAUNCH=1 or the socket override): start Velmora";
      }
      std::string text =
          "the application was not started by the launcher: " + finding.text + " after the bridge asked for it";
      const std::vector<std::string> said = othersLines(log);
      for (std::size_t i = 0; i < said.size(); ++i) text += (i == 0 ? " (the launcher said: " : "; ") + said[i];
      if (!said.empty()) text += ")";
      return text;
    }
    case Kind::trusted:
      return finding.text + ", but no welcome came back within " + std::to_string(settings.replyTimeout.count()) +
             " ms";
    default: return finding.text;
  }
}

}  // namespace

Result run(const Settings& settings) {
  Result result;
  std::vector<std::string> arguments = {settings.caller};
  if (!settings.manifest.empty()) arguments.insert(arguments.begin(), settings.manifest);
  std::string program = settings.bridge;
  if (!settings.launcher.empty()) {
    program = settings.launcher.front();
    arguments.insert(arguments.begin(), settings.launcher.begin() + 1, settings.launcher.end());
  }
  auto host = HostProcess::start(program, std::move(arguments));
  if (!host) {
    result.text = "no welcome: " + host.error() + "\n";
    return result;
  }
  result.text = "started " + settings.bridge + " for " + settings.caller + " and sent a session.hello\n";
  std::string cause;
  if (!host->send(hello())) {
    cause = "the bridge did not read the hello";
  } else {
    const auto deadline = platform::Clock::steady()->now() + settings.replyTimeout;
    for (;;) {
      auto frame = host->receive(deadline);
      if (!frame) {
        cause = frame.error().description();
        break;
      }
      if (!*frame) {
        result.text += host->timedOut() ? "the extension heard nothing\n" : "the bridge ended without a reply\n";
        break;
      }
      result.text += "the extension heard: " + **frame + "\n";
      if (isWelcome(**frame)) {
        result.welcomed = true;
        break;
      }
      // An answer to the hello that is not a welcome is the whole reply.
      const auto envelope = readJson(paddedBytes(**frame));
      if (envelope && envelope->is_object() && envelope->value("re", "") == helloID) break;
    }
  }
  const int status = host->finish(platform::Clock::steady()->now() + exitTimeout);
  const std::vector<std::string> log = host->logLines();
  if (result.welcomed) {
    result.text += "welcome: Velmora answered through " + settings.bridge + "\n";
    if (const auto cost = ListenerCheck::describeCheckCost(settings.socketPath, settings.expectation)) {
      result.text += *cost + "\n";
    }
  } else {
    if (cause.empty()) cause = whyNoWelcome(settings, log);
    result.text += "no welcome: " + cause + "\n";
  }
  result.text += "the bridge's log (exit status " + std::to_string(status) + "):\n";
  for (const std::string& line : log) result.text += "  " + line + "\n";
  return result;
}

}  // namespace velmora::BridgeCheck
