// velmora-fake-browser: plays the browser for a native-messaging host.
//
//   velmora-fake-browser [--host PROGRAM] [--origin ORIGIN] [--quiet-ms N] [ENVELOPE...]
//
// Starts the host (by default the velmora-bridge built beside this tool) the
// way a browser does, with the extension's origin as its argument, sends each
// ENVELOPE (or, without any, each non-empty line of stdin) as one frame, and
// prints every frame the host sends back as one line on stdout. Once the host
// has been quiet for --quiet-ms (default 500) after the last envelope, it
// closes the host's input, as a browser does when the extension disconnects,
// and waits for the host to end. The host's stderr (its log) passes through.
// Like a browser, it takes only frames whose payload is JSON: on anything
// else (a stray print on the host's stdout) it reports the bad frame, with
// its first bytes and the length they were read as, stops the host (SIGTERM)
// and ends with status 3.
// Exit status: the host's, 2 for bad arguments, 3 for a bad frame.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "native-messaging/HostOutput.h"
#include "platform/process/Process.h"
#include "platform/system/OptionParser.h"
#include "platform/system/Propagate.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/UniqueFd.h"
#include "platform/threads/Clock.h"

namespace {

using namespace velmora;
// Time since the last activity is counted on the programs' steady clock.
const platform::Clock& steadyClock() {
  return *platform::Clock::steady();
}

const velmora::platform::ProgramDescription program{
    "velmora-fake-browser",
    "usage: velmora-fake-browser [--host PROGRAM] [--origin ORIGIN] [--quiet-ms N] [ENVELOPE...]\n"
    "\n"
    "Plays a browser for a native-messaging host: starts PROGRAM (velmora-bridge\n"
    "by default) with ORIGIN, sends each ENVELOPE (or each line of stdin) as a\n"
    "frame, prints each frame that comes back as one line, and closes the\n"
    "host's input once it has been quiet for N milliseconds (500). Exit status\n"
    "3 when the host writes something that is not a frame.\n"};
// The extension origin a browser passes for the development build.
constexpr std::string_view defaultOrigin = "chrome-extension://kfbmhcjpaeodlgniebhafkcmpojdgiln/";
// Frames to the host obey the browser's limit; frames back are shown up to
// the largest any host writes (VelmoraSafari's).
constexpr std::int64_t replyLimit = Framing::maxSafariHostMessageSize;
constexpr auto hostExitTimeout = std::chrono::seconds(10);
constexpr int exitBadFrame = 3;

struct Options {
  std::string host = VELMORA_BRIDGE_PATH;
  std::string origin{defaultOrigin};
  int quietMilliseconds = 500;
  std::vector<std::string> envelopes;
};

// The options, or the problem with them.
std::expected<Options, std::string> parse(int argc, char** argv) {
  using platform::OptionResult;
  Options options;
  bool fromArguments = false;
  const platform::Option table[] = {
      platform::valueOption("--host", options.host),
      platform::valueOption("--origin", options.origin),
      {"--quiet-ms", true,
       [&](std::string_view value) -> OptionResult {
         const auto [end, error] = std::from_chars(value.begin(), value.end(), options.quietMilliseconds);
         if (error != std::errc() || end != value.end() || options.quietMilliseconds < 0) {
           return std::unexpected("--quiet-ms needs a number of milliseconds, not \"" + std::string(value) + "\"");
         }
         return {};
       }},
  };
  VELMORA_RETURN_IF_ERROR(platform::parseOptions(std::span<const char* const>(argv + 1, argv + argc), table,
                                                 [&](std::string_view argument) -> OptionResult {
                                                   if (argument.starts_with("-") && argument.size() > 1) {
                                                     return std::unexpected("unknown option " + std::string(argument));
                                                   }
                                                   options.envelopes.emplace_back(argument);
                                                   fromArguments = true;
                                                   return {};
                                                 }));
  if (!fromArguments) {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t\r") != std::string::npos) options.envelopes.push_back(line);
    }
  }
  return options;
}

// One line per frame: the payload as it came, or, when it spans lines, its
// compact form.
std::string asLine(const Bytes& payload) {
  if (payload.find_first_of("\r\n") == Bytes::npos) return payload;
  if (auto value = readJson(paddedBytes(payload)))
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string line = payload;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = velmora::platform::beginProgram(program, argc, argv)) return *status;
  const auto options = parse(argc, argv);
  if (!options) return velmora::platform::reportBadArguments(program, options.error());
  ::signal(SIGPIPE, SIG_IGN);

  platform::Process::Options hostOptions;
  hostOptions.arguments = {options->origin};
  hostOptions.input = platform::Process::Stream::pipe;
  hostOptions.output = platform::Process::Stream::pipe;
  auto host = platform::Process::start(options->host, hostOptions);
  if (!host) {
    std::cerr << "velmora-fake-browser: " << host.error().description(options->host) << "\n";
    return 1;
  }

  std::atomic<platform::Clock::Duration::rep> lastActivity = steadyClock().now().time_since_epoch().count();
  std::atomic<bool> badFrame = false;
  // The host's input belongs to this thread alone: the reader never closes
  // a descriptor this thread may be writing to.
  platform::UniqueFd hostInput = host->takeInput();
  const platform::UniqueFd hostOutput = host->takeOutput();
  std::thread reader([&, fd = hostOutput.get()] {
    HostOutput output(replyLimit);
    const auto report = [&](const HostOutput::BadFrame& bad) {
      std::cerr << "velmora-fake-browser: " << bad.description() << "\n";
      badFrame = true;
      // As a browser does: it stops a host that breaks the stream. A write
      // to it that is waiting then fails, and the sending ends. The signal
      // goes through a pidfd: once the host has been reaped below, its pid
      // may already name another process.
      host->signal(SIGTERM);
    };
    while (auto bytes = UnixSocket::read(fd, UnixSocket::readChunkSize)) {
      output.append(*bytes);
      const auto drained = output.drain([&](const Bytes& payload) {
        std::cout << asLine(payload) << std::endl;
        lastActivity = steadyClock().now().time_since_epoch().count();
      });
      if (!drained) {
        report(drained.error());
        // Drained, so a host still writing is not stuck when it should end.
        while (UnixSocket::read(fd, UnixSocket::readChunkSize)) {
        }
        return;
      }
    }
    if (auto unfinished = output.unfinished()) report(*unfinished);
  });

  for (const std::string& envelope : options->envelopes) {
    const auto frame = Framing::encode(envelope, Framing::maxMessageSize);
    if (!frame) {
      std::cerr << "velmora-fake-browser: envelope of " << envelope.size() << " bytes is too large; not sent\n";
      continue;
    }
    if (badFrame || !UnixSocket::writeAll(hostInput.get(), *frame)) break;  // the host broke the stream, or has gone
    lastActivity = steadyClock().now().time_since_epoch().count();
  }
  const auto quiet = std::chrono::milliseconds(options->quietMilliseconds);
  while (!badFrame &&
         steadyClock().now() - platform::Clock::TimePoint(platform::Clock::Duration(lastActivity.load())) < quiet) {
    steadyClock().sleepFor(std::chrono::milliseconds(10));
  }
  hostInput.reset();

  auto status = host->wait(steadyClock().now() + hostExitTimeout);
  if (!status) {
    std::cerr << "velmora-fake-browser: the host did not end; stopping it\n";
    status = host->kill();
  }
  reader.join();
  const int hostStatus = status->code();
  std::cerr << "velmora-fake-browser: host exited with status " << hostStatus << "\n";
  return badFrame ? exitBadFrame : hostStatus;
}
