// velmora-stub-app: plays the desktop application on its socket, serving
// every connection with one shared StubApp, 64 at a time (the others wait
// in the listen queue), until SIGINT or SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "VelmoraWire/socket/SocketLocation.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "core/stub/StubApp.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"
#include "platform/system/OutOfMemory.h"
#include "platform/system/Propagate.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DetachedThread.h"
#include "platform/threads/Mutex.h"
#include "platform/threads/StderrLog.h"
#include "platform/threads/StopSignals.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view logPrefix = "[velmora-stub-app] ";
constexpr std::string_view listeningMessage = "listening on ";
constexpr std::string_view noSignalThread = "cannot start: no thread to wait for stop signals";
constexpr std::string_view noLogThread = "cannot start: no thread for the log";
constexpr std::string_view noConnectionThreadLine = "cannot serve a connection: no thread for it";

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;

// Connections served at once. Each has a thread and may hold a frame of up
// to 64 MiB with its parse, so a flood of clients cannot take the machine's
// threads and memory: while this many are served, no other is accepted.
constexpr int maxConnections = 64;
// The clients beyond those wait in the listen queue: their connect succeeds
// and their frames wait in the socket until a served connection ends. Room
// for a browser's crowd of one-shot hosts (it starts 50 at once) many times
// over; the kernel holds what their frames take, bounded by their sockets'
// send buffers.
constexpr int listenBacklog = 1024;
// How long the last lines may take to reach a slow standard error before the
// program ends anyway.
constexpr auto finalFlushTimeout = 1000ms;
// A pause after an accept that failed for lack of resources, so the loop does
// not spin while they are short.
constexpr auto acceptRetryDelay = 100ms;

// Set by the signal thread before it shuts the listening socket down.
std::atomic<bool> stopRequested = false;
// The listening socket once it exists (-1 before), for the signal thread.
std::atomic<int> listeningSocket = -1;
// Set by the main thread before it binds the socket file; until then a stop
// signal may end the program at once, as nothing is left to clean up.
std::atomic<bool> binding = false;
// Connections being served now. The accept loop waits for one to end while
// maxConnections are, and for a stop.
platform::Mutex servedLock;
platform::ConditionVariable servedChanged;
int connectionsServed GUARDED_BY(servedLock) = 0;

[[noreturn]] void failNow(int status, std::string_view line) {
  platform::StderrLog::writeNow(logPrefix, line);
  std::_Exit(status);
}

// A descriptor 0-2 left closed by our parent would be handed to the first
// socket we make, and log lines written to "standard error" would then go to
// a client.
std::string parentDirectory(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// Another account able to change the socket's directory could swap the
// socket for its own and read what clients send.
std::expected<void, std::string> checkSocketDirectory(std::string_view socketPath) {
  const std::string directory = parentDirectory(socketPath);
  const auto found = platform::System::lstat(directory);
  if (!found) return std::unexpected(platform::systemErrorText(directory, found.error().errorNumber));
  const struct stat& status = *found;
  const std::string refused = "refusing socket directory " + directory;
  if (S_ISLNK(status.st_mode)) return std::unexpected(refused + ": it is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return std::unexpected(refused + ": it is not a directory");
  if (status.st_uid != ::geteuid()) return std::unexpected(refused + ": it is not owned by this user");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(refused + ": it is writable by group or others");
  }
  return {};
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

std::expected<FileIdentity, platform::SystemError> fileIdentity(const std::string& path) {
  VELMORA_ASSIGN_OR_RETURN(const struct stat status, platform::System::lstat(path));
  return FileIdentity{status.st_dev, status.st_ino};
}

// Another stub may have replaced our socket since: its file is not ours to remove.
void removeSocketIfOurs(const std::string& path, FileIdentity bound) {
  const auto now = fileIdentity(path);
  if (now && now->device == bound.device && now->inode == bound.inode) (void)platform::System::unlink(path);
}

// Turns SIGINT and SIGTERM into a stop at any moment from the program's
// start. Once the socket listens, a stop shuts it down, which ends the
// accept loop; before anything is bound the program ends here and now; in
// between, the main thread sees stopRequested as soon as listen returns.
// (Each side writes its flag before reading the other's, so one of them
// always sees the stop.)
void stopOnSignal(int) {
  stopRequested = true;
  {
    // Taken once the flag is set, so an accept loop waiting for room either
    // saw the flag or is woken now.
    const platform::MutexLock hold(servedLock);
  }
  servedChanged.notifyAll();
  if (const int listening = listeningSocket.load(); listening >= 0) {
    UnixSocket::shutdown(listening);
  } else if (!binding) {
    std::_Exit(exitSuccess);
  }
}

bool isShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ECONNABORTED ||
         error == EPROTO || error == EPERM;
}

// Until fewer than maxConnections are served or a stop is asked for; false
// for a stop.
bool waitForRoomToServe() {
  const platform::MutexLock hold(servedLock);
  servedChanged.wait(servedLock,
                     []() REQUIRES(servedLock) { return connectionsServed < maxConnections || stopRequested; });
  return !stopRequested;
}

void connectionEnded() {
  {
    const platform::MutexLock hold(servedLock);
    --connectionsServed;
  }
  servedChanged.notifyAll();
}

void serveOnItsOwnThread(const std::shared_ptr<StubApp>& app, platform::UniqueFd connection,
                         const std::shared_ptr<platform::StderrLog>& log) {
  {
    const platform::MutexLock hold(servedLock);
    ++connectionsServed;
  }
  auto served = std::make_shared<platform::UniqueFd>(std::move(connection));
  if (!platform::startDetachedThread([app, log, served] {
        app->serve(served->get(), [&log](std::string_view line) { log->write(line); });
        // Closed before the room is given to the next client.
        served->reset();
        connectionEnded();
      })) {
    connectionEnded();
    log->write(noConnectionThreadLine);
  }
}

[[noreturn]] void run(int argc, char** argv) {
  platform::reserveStandardDescriptors();
  ::signal(SIGPIPE, SIG_IGN);

  // First of all, so a stop signal ends the program at any moment from its
  // start (reading a --config that never ends, say). Blocked before any
  // thread starts, so every thread inherits the mask and only the signal
  // thread takes them.
  const sigset_t stopSignals = platform::blockSignals({SIGINT, SIGTERM});
  if (!platform::startSignalThread(stopSignals, stopOnSignal)) failNow(exitFailure, noSignalThread);

  const auto commandLine = parseCommandLine(std::span<const char* const>(argv + 1, argv + argc));
  const platform::ProgramDescription program{"velmora-stub-app", stubAppUsage};
  if (!commandLine) std::_Exit(platform::reportBadArguments(program, commandLine.error()));
  if (commandLine->help || commandLine->version) {
    std::_Exit(*platform::answerStandardOption(program, commandLine->help ? "--help" : "--version"));
  }

  const std::string path =
      commandLine->socketPath
          ? *commandLine->socketPath
          : SocketLocation::resolve(platform::currentEnvironment(), &platform::mainBundleInfoDictionary(),
                                    SocketLocation::userHomeDirectory(), std::nullopt)
                .path;
  if (const auto prepared = SocketLocation::prepareDirectory(path); !prepared) {
    failNow(exitFailure, prepared.error());
  }
  if (const auto checked = checkSocketDirectory(path); !checked) failNow(exitFailure, checked.error());
  binding = true;
  if (stopRequested) std::_Exit(exitSuccess);
  // listen changes the umask while it binds: the only other thread, the
  // signal thread, makes no files.
  const auto listening = UnixSocket::listen(path, listenBacklog);
  if (!listening) failNow(exitFailure, listening.error().description());
  const auto bound = fileIdentity(path);
  if (!bound) failNow(exitFailure, platform::systemErrorText(path, bound.error().errorNumber));
  listeningSocket = listening->get();
  if (stopRequested) {
    removeSocketIfOurs(path, *bound);
    std::_Exit(exitSuccess);
  }

  const std::shared_ptr<platform::StderrLog> log = platform::StderrLog::start(logPrefix);
  if (!log) {
    removeSocketIfOurs(path, *bound);
    failNow(exitFailure, noLogThread);
  }
  const auto app = StubApp::make(commandLine->options);
  log->write(std::string(listeningMessage) + path);

  for (;;) {
    if (!waitForRoomToServe()) break;
    auto connection = UnixSocket::accept(listening->get());
    if (connection) {
      serveOnItsOwnThread(app, std::move(*connection), log);
      continue;
    }
    if (stopRequested) break;
    log->write(connection.error().description());
    if (!isShortOfResources(connection.error().errorNumber)) {
      removeSocketIfOurs(path, *bound);
      log->flush(finalFlushTimeout);
      std::_Exit(exitFailure);
    }
    platform::Clock::steady()->sleepFor(acceptRetryDelay);
  }

  // Connections still being served end with the process.
  removeSocketIfOurs(path, *bound);
  log->flush(finalFlushTimeout);
  std::_Exit(exitSuccess);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  velmora::platform::endProcessOnOutOfMemory();
  velmora::platform::ignoreFileSizeLimitSignal();
  velmora::run(argc, argv);
}
