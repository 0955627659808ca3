// velmora-bridge: the native-messaging host a browser starts for the Velmora
// extension. Frames from the browser arrive on stdin, frames
// for it leave on stdout, the log goes to stderr; everything is relayed to
// the desktop application's socket by a Bridge.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/Branding.h"
#include "VelmoraWire/socket/SocketLocation.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "core/bridge/Bridge.h"
#include "core/session/AppConnectionPlan.h"
#include "core/session/AppLaunchers.h"
#include "core/session/UnixSocketConnector.h"
#include "platform/codesigning/CodeSigningModule.h"
#include "platform/codesigning/Seal.h"
#include "platform/confinement/Confinement.h"
#include "platform/confinement/LaunchHelper.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"
#include "platform/system/Files.h"
#include "platform/system/HeapReuse.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/system/SystemCall.h"
#include "platform/threads/StderrLog.h"
#include "platform/threads/StopSignals.h"

namespace {

using namespace velmora;

// The last lines get this long to reach a slow stderr before the process ends.
constexpr std::chrono::milliseconds finalLogFlush{1000};
// On a stop signal, the frame under way to the browser gets as long to go
// out whole as the relay gets once the browser has closed its input.
constexpr std::chrono::milliseconds browserWriteLimitOnStop = Bridge::inputStallLimit;
constexpr std::string_view noLogThreadLine = "cannot start: no thread for the log";
constexpr std::string_view noSignalThreadLine = "no thread to wait for stop signals: they end the bridge at once";

// The stop signal taken, for the last log line and the exit status.
std::atomic<int> stopSignal = 0;

const platform::ProgramDescription program{
    "velmora-bridge",
    "usage: velmora-bridge ORIGIN\n"
    "       velmora-bridge MANIFEST ADD-ON-ID\n"
    "\n"
    "The native-messaging host of the Velmora extension. A Chromium-family\n"
    "browser starts it with the extension's origin, a Firefox-family browser\n"
    "with the host manifest's path and the add-on id. Either exchanges\n"
    "length-prefixed JSON envelopes with it on stdin and stdout; it relays\n"
    "them to the Velmora application's socket and logs to stderr. Install it\n"
    "for a browser with velmora-bridge-install.\n"
    "\n"
    "Environment: VELMORA_SOCKET_PATH (use this socket, launch nothing, accept\n"
    "any peer), VELMORA_NO_LAUNCH=1 (never start the application),\n"
    "VELMORA_TEAM_ID (the signing team the application must carry).\n",
};

// Who started us, for the log only: a Chromium-family browser passes the
// extension's origin; a Firefox-family one passes the manifest's absolute
// path and then the add-on id, which names the caller.
std::string callerOf(int argc, char** argv) {
  if (argc < 2) return "unknown";
  const std::string_view first = argv[1];
  if (argc >= 3 && first.starts_with('/') && first.ends_with(".json")) return argv[2];
  return argv[1];
}

int exitStatus(Bridge::Exit reason) {
  switch (reason) {
    case Bridge::Exit::endOfInput:
    case Bridge::Exit::appDisconnected: return 0;
    case Bridge::Exit::protocolViolation:
    case Bridge::Exit::outputFailed: return 1;
    // As a shell reports a program a signal ended.
    case Bridge::Exit::stopped: return 128 + stopSignal.load();
  }
  return 1;
}

std::string exitName(Bridge::Exit reason) {
  return reason == Bridge::Exit::stopped ? platform::signalName(stopSignal.load()) : std::string(toString(reason));
}

}  // namespace

int main(int argc, char** argv) {
  // A browser's origin never starts with "-": anything else is the origin,
  // as the browser gives it.
  if (const auto status = platform::beginProgram(program, argc, argv)) return *status;
  platform::reserveStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts; a stop signal that comes before the bridge
  // exists waits until it does.
  const sigset_t stopSignals = platform::blockSignals(platform::hostStopSignals);
  // Frames go to a private copy of stdout; descriptor 1 now leads to stderr,
  // so a stray print anywhere in the process cannot corrupt the stream.
  const int browserOutput = platform::takeStandardOutput();
  // Room for a whole browser message in each direction, or as much of one
  // as the system grants; a smaller pipe only costs more wake-ups.
  constexpr int browserFrameBytes = Framing::maxMessageSize + Framing::headerSize;
  (void)platform::widenPipe(STDIN_FILENO, browserFrameBytes);
  (void)platform::widenPipe(browserOutput, browserFrameBytes);
  // Frame buffers up to a few browser messages come back from the heap;
  // the rare larger application frames are mapped and returned at once.
  platform::reuseHeapBlocks(8 * Framing::maxMessageSize, 32 * Framing::maxMessageSize);

  // Lives for the whole process and is never destroyed: reader threads may
  // still use it while the process ends. Started once the process is
  // confined, as its first thread.
  const std::string logPrefix = "[" + std::string(Branding::bridgeExecutableName) + "] ";
  auto* log = new std::shared_ptr<platform::StderrLog>();
  const auto logLine = [log](std::string_view line) { (*log)->write(line); };

  const platform::Environment environment = platform::currentEnvironment();
  // The socket the user named needs nothing from the user database, which
  // takes a look-up service and a file read to consult.
  const bool checksApp = !SocketLocation::overridePath(environment);
  const std::string home = checksApp ? SocketLocation::userHomeDirectory() : "";

  // Confinement, all in this block: once the start-up reads are done and
  // before any thread starts or the browser's first byte is read. The launch
  // helper that starts the application and opens its executable for the
  // check is forked first, to stay outside.
  std::shared_ptr<platform::LaunchHelper> helper;
  std::optional<std::string> noHelper;
  if (checksApp) {
    auto started = platform::LaunchHelper::startForHost(OpenAppLauncher::startInHelper());
    if (started) helper = std::move(*started);
    if (!started) noHelper = std::string(platform::LaunchHelper::unavailablePrefix) + started.error().description();
  }
  const AppConnectionPlan plan = AppConnectionPlan::make(
      &platform::mainBundleInfoDictionary(), environment, home,
      OpenAppLauncher::forEnvironment(environment, logLine, OpenAppLauncher::throughHelper(helper)));
  if (plan.checksApp()) {
    platform::CodeSigningModule::openBesideThisProgram();
    platform::CodeSigning::setSealNotices(logLine);
  }
  const platform::Confinement::Outcome confinement =
      platform::Confinement::apply(platform::Confinement::hostPolicy(plan.socket.path, plan.checksApp()));

  *log = platform::StderrLog::start(logPrefix);
  if (!*log) {
    // Without a thread for the log there is none for the relay either.
    platform::StderrLog::writeNow(logPrefix, noLogThreadLine);
    std::_Exit(1);
  }
  if (noHelper) (*log)->write(*noHelper);
  if (const auto missing = confinement.missingLine()) (*log)->write(*missing);
  auto connector = plan.connector();
  // Room for a whole browser message on its way to the application, so a
  // 1 MiB envelope leaves in one send while the application still reads the
  // one before, and the browser reader goes back to reading.
  connector->sendBufferBytes = browserFrameBytes;
  auto* bridge = new std::shared_ptr<Bridge>(Bridge::make(
      connector,
      [browserOutput](std::string_view frame) -> std::expected<void, std::string> {
        if (browserOutput < 0) return std::unexpected("standard output is unavailable");
        // A pipe (or whatever the browser gave): plain writes, no send() to fail first.
        auto written = platform::System::writeAll(browserOutput, frame);
        if (!written) return std::unexpected(written.error().description());
        return {};
      },
      logLine));

  if (!platform::startSignalThread(stopSignals, [bridge](int signal) {
        stopSignal = signal;
        (*bridge)->stop(browserWriteLimitOnStop);
      })) {
    (*log)->write(noSignalThreadLine);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  }

  const std::string caller = callerOf(argc, argv);
  (*log)->write("started (caller: " + caller + ", socket: " + plan.socket.path +
                ", app check: " + (plan.checksApp() ? "on" : "off (override)") + ")");
  const Bridge::Exit reason =
      (*bridge)->run([](std::span<char> into) { return UnixSocket::readInto(STDIN_FILENO, into); },
                     [] { return platform::waitForHangup(STDIN_FILENO); });
  (*log)->write("exiting: " + exitName(reason));
  (*log)->flush(finalLogFlush);
  // Without waiting for the reader threads, which may be blocked in reads.
  std::_Exit(exitStatus(reason));
}
