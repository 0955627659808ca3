// VelmoraSafari: the Safari extension's executable. On the desktop platform
// Safari's extension host loads it and creates SafariWebExtensionHandler for
// the extension script's native messages. On Linux, where there is no such
// host, this entry point plays it (see ExtensionHost): request frames on
// stdin, reply frames on stdout, the log on stderr.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "VelmoraWire/socket/SocketLocation.h"
#include "platform/confinement/Confinement.h"
#include "platform/confinement/LaunchHelper.h"
#include "platform/standins/SystemLog.h"
#include "platform/system/Environment.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/threads/Clock.h"
#include "platform/threads/StopSignals.h"
#include "safari-extension/ExtensionHost.h"
#include "safari-extension/SafariWebExtensionHandler.h"

namespace {

// The host's own entries, apart from the extension's.
constexpr std::string_view hostLogSubsystem = "VelmoraSafari";
constexpr std::string_view hostLogCategory = "host";
constexpr std::string_view noOutput = "standard output is unavailable";
// The last lines get this long to reach a slow stderr before the process ends.
constexpr std::chrono::milliseconds finalLogFlush{1000};
// On a stop signal the exchanges under way get this long to finish, and then
// the reply being written gets this long to go out whole.
constexpr std::chrono::milliseconds replyWaitOnStop{1000};
constexpr std::chrono::milliseconds replyWriteLimitOnStop{1000};
constexpr std::string_view exitingPrefix = "exiting: ";
constexpr std::string_view unansweredPrefix = "requests left unanswered: ";
constexpr std::string_view noSignalThread = "no thread to wait for stop signals: they end the host at once";

// Set by the signal thread before it stops the host.
std::atomic<int> stopSignal = 0;

// Takes no more requests, answers what it can in time, and ends the process
// as a shell expects of a program a signal ended.
[[noreturn]] void stopOnSignal(velmora::ExtensionHost::Host& host, int signal,
                               const velmora::platform::SystemLog& hostLog) {
  stopSignal = signal;
  const std::int64_t unanswered = host.stop(replyWaitOnStop, replyWriteLimitOnStop);
  if (unanswered > 0) hostLog.info(std::string(unansweredPrefix) + std::to_string(unanswered));
  hostLog.info(std::string(exitingPrefix) + velmora::platform::signalName(signal));
  velmora::platform::SystemLog::flush(finalLogFlush);
  std::_Exit(128 + signal);
}

const velmora::platform::ProgramDescription program{
    "VelmoraSafari",
    "usage: VelmoraSafari\n"
    "\n"
    "The Safari extension's executable. Here it plays Safari's extension host\n"
    "itself: each frame on stdin (4-byte little-endian length, then JSON) is one\n"
    "request {\"message\": ..., \"profile\": ...}; each reply leaves on stdout as\n"
    "{\"request\": N, \"message\": ...} when its exchange with the Velmora\n"
    "application ends. At the end of stdin it waits for the exchanges still\n"
    "running and exits. The log goes to stderr.\n"
    "\n"
    "Environment: VELMORA_SOCKET_PATH (use this socket, launch nothing, accept\n"
    "any peer), VELMORA_TEAM_ID (the signing team the application must carry).\n"};

}  // namespace

int main(int argc, char** argv) {
  // The extension host passes no arguments of its own: only these two are
  // answered, anything else is ignored as before.
  if (const auto status = velmora::platform::beginProgram(program, argc, argv)) return *status;
  velmora::platform::reserveStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts; one that comes early waits for the host.
  const sigset_t stopSignals = velmora::platform::blockSignals(velmora::platform::hostStopSignals);
  // Replies go to a private copy of stdout; descriptor 1 now leads to
  // stderr, so a stray print anywhere in the process cannot corrupt them.
  const int replies = velmora::platform::takeStandardOutput();
  const velmora::platform::SystemLog hostLog(hostLogSubsystem, hostLogCategory);
  using velmora::SafariWebExtensionHandler;
  const velmora::platform::SystemLog relayLog(SafariWebExtensionHandler::logSubsystem,
                                              SafariWebExtensionHandler::logCategory);

  // Confinement, all in this block: once the start-up reads are done (the
  // environment, the user database, the socket's location) and before any
  // thread starts (the log's is the first) or the first request is read.
  // The launch helper that opens the containing application and the
  // application's executable for the check is forked first, to stay outside.
  std::shared_ptr<velmora::platform::LaunchHelper> helper;
  std::optional<std::string> noHelper;
  if (!velmora::SocketLocation::overridePath(velmora::platform::currentEnvironment())) {
    auto started = velmora::platform::LaunchHelper::startForHost(SafariWebExtensionHandler::startInHelper());
    if (started) helper = std::move(*started);
    if (!started)
      noHelper = std::string(velmora::platform::LaunchHelper::unavailablePrefix) + started.error().description();
  }
  // Made now, while the user database can be read; the relay that logs it
  // is still made for the first request.
  const auto* const plan = new velmora::AppexConnection::Plan(SafariWebExtensionHandler::makePlan(relayLog, helper));
  const velmora::platform::Confinement::Outcome confinement =
      velmora::platform::Confinement::apply(velmora::platform::Confinement::hostPolicy(
          plan->socket.path, plan->socket.source != velmora::SocketLocation::Source::override));
  if (noHelper) hostLog.info(*noHelper);
  if (const auto missing = confinement.missingLine()) hostLog.info(*missing);

  int status = velmora::ExtensionHost::exitFailure;
  if (replies < 0) {
    hostLog.info(noOutput);
  } else {
    // What every request shares lives until the process ends: exchanges may
    // still run on queue threads while it does.
    auto* const queue = new velmora::platform::ConcurrentQueue(SafariWebExtensionHandler::queueLabel);
    const SafariWebExtensionHandler handler(
        [relayLog, plan]() -> velmora::SafariRelay& {
          // Built in the first request's work item; a failure is answered,
          // and the next request builds it again.
          static auto* const relay =
              new std::shared_ptr<velmora::SafariRelay>(SafariWebExtensionHandler::makeRelay(relayLog, *plan));
          return **relay;
        },
        *queue, relayLog);
    // Lives until the process ends, like the handler it calls.
    auto* const host =
        new std::shared_ptr<velmora::ExtensionHost::Host>(velmora::ExtensionHost::Host::make(replies, hostLog));
    if (!velmora::platform::startSignalThread(stopSignals,
                                              [host, hostLog](int signal) { stopOnSignal(**host, signal, hostLog); })) {
      hostLog.info(noSignalThread);
      pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    }
    status = (*host)->run(STDIN_FILENO, [&handler](std::shared_ptr<velmora::platform::ExtensionContext> context) {
      handler.beginRequest(std::move(context));
    });
  }
  if (stopSignal.load() != 0) {
    // The host stopped taking requests for a signal: the signal thread ends
    // the process once it has answered what it can, within its own limits.
    velmora::platform::Clock::steady()->sleepFor(replyWaitOnStop + replyWriteLimitOnStop + 2 * finalLogFlush);
  }
  velmora::platform::SystemLog::flush(finalLogFlush);
  // Without waiting for threads that may still be finishing: the relay and
  // the log live on until the very end.
  std::_Exit(status);
}
