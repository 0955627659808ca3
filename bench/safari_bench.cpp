// Exchanges per second and latency of VelmoraSafari's request path against
// velmora-stub-app, next to the same exchange written as a bare socket
// client in this program, measured in the same run.
//
//   safari_bench [--quick]
//
// One exchange is hello + grab.offer: connect, hello, welcome (and the push
// that follows it), offer, verdict, bye, close. Three clients take turns in
// short rounds, so load from elsewhere on the machine falls on all of them:
//   - the bare socket client, the floor;
//   - SafariWebExtensionHandler.beginRequest, as the extension host calls it,
//     until the request is completed: the queue, the connection plan's
//     connector, the relay's checks, reader thread, bye and close, and the
//     reply's parse are all inside the time;
//   - the handler's relay called directly on the client's thread, to tell
//     the relay's share from the queue's.
// Prints exchanges per second one at a time and 8 at once, p50/p99 latency
// one at a time, threads and descriptors before and after, then each
// target. Exit status 1 when one is missed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "bench/FigureTargets.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"
#include "safari-extension/SafariWebExtensionHandler.h"
#include "safari-relay/FrameReader.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int parallelClients = 8;

const Bytes helloEnvelope = R"({"v":1,"id":"h-1","kind":"session.hello","body":{"ext":"bench"}})";
const Bytes offerEnvelope =
    R"({"v":1,"id":"o-1","kind":"grab.offer","body":{"url":"https://example.com/file.zip","size":4194304}})";
const Bytes byeEnvelope = R"({"v":1,"id":"b-1","kind":"session.bye","body":{}})";

struct Extension;
Extension& extension();

// The handler with what VelmoraSafari's main gives it. Its relay is built at
// the first request, from the environment main has set by then.
struct Extension {
  static SafariRelay& relay() {
    static auto* const relay = new std::shared_ptr<SafariRelay>(SafariWebExtensionHandler::makeRelay(extension().log));
    return **relay;
  }

  const platform::SystemLog log{SafariWebExtensionHandler::logSubsystem, SafariWebExtensionHandler::logCategory};
  platform::ConcurrentQueue queue{SafariWebExtensionHandler::queueLabel};
  const SafariWebExtensionHandler handler{relay, queue, log};
};

Extension& extension() {
  static auto* const built = new Extension();
  return *built;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "safari_bench: %s\n", what);
  std::exit(2);
}

// The bare client: the exchange with nothing but framing and a look for
// the awaited reply's "re".
bool bareExchange(const std::string& socket, Clock::time_point* = nullptr) {
  static const Bytes hello = *Framing::encode(helloEnvelope, Framing::maxMessageSize);
  static const Bytes offer = *Framing::encode(offerEnvelope, Framing::maxMessageSize);
  static const Bytes bye = *Framing::encode(byeEnvelope, Framing::maxMessageSize);
  auto connection = UnixSocket::connect(socket);
  if (!connection) return false;
  const int fd = connection->get();
  FrameDecoder decoder(Framing::maxMessageSize);
  const auto awaitReply = [&](std::string_view re) {
    for (;;) {
      auto next = decoder.next();
      if (!next) return false;
      if (*next) {
        if ((**next).find(re) != std::string::npos) return true;
        continue;
      }
      const auto bytes = UnixSocket::read(fd, UnixSocket::readChunkSize);
      if (!bytes) return false;
      decoder.append(*bytes);
    }
  };
  return UnixSocket::writeAll(fd, hello) && awaitReply(R"("re":"h-1")") && UnixSocket::writeAll(fd, offer) &&
         awaitReply(R"("re":"o-1")") && UnixSocket::writeAll(fd, bye);
}

// One request through the handler, as the extension host makes it. Its
// latency ends when the handler completes the request (where the host
// writes the reply), not when this thread has woken up to see it; true when
// the reply ends with the verdict.
bool handlerExchange(Clock::time_point* completedAt = nullptr) {
  struct Done {
    std::mutex lock;  // guards reply and completedAt
    std::condition_variable completed;
    std::optional<json> reply;
    Clock::time_point completedAt;
  };
  static const json message = {{"hello", json::parse(helloEnvelope)}, {"frame", json::parse(offerEnvelope)}};
  platform::ExtensionItem item{platform::UserInfo{{std::string(platform::SFExtensionMessageKey), message}}};
  const auto done = std::make_shared<Done>();
  extension().handler.beginRequest(std::make_shared<platform::ExtensionContext>(
      std::vector<std::any>{std::any(std::move(item))}, [done](std::vector<platform::ExtensionItem> items) {
        const auto now = Clock::now();
        json reply;
        if (!items.empty() && items[0].userInfo) {
          const auto& value = items[0].userInfo->at(std::string(platform::SFExtensionMessageKey));
          reply = json::parse(std::get<platform::JsonText>(value).text);
        }
        {
          const std::lock_guard hold(done->lock);
          done->reply = std::move(reply);
          done->completedAt = now;
        }
        done->completed.notify_all();
      }));
  std::unique_lock hold(done->lock);
  if (!done->completed.wait_for(hold, 30s, [&] { return done->reply.has_value(); })) return false;
  if (completedAt) *completedAt = done->completedAt;
  const json& frames = (*done->reply)["frames"];
  return frames.is_array() && !frames.empty() && frames.back().value("kind", "") == "grab.verdict";
}

// The same exchange through the handler's relay directly, on this thread:
// what the relay itself costs, without the queue.
bool relayExchange(Clock::time_point* = nullptr) {
  static const json message = {{"hello", json::parse(helloEnvelope)}, {"frame", json::parse(offerEnvelope)}};
  const json reply = json::parse(Extension::relay().handle(message, std::nullopt));
  const json& frames = reply["frames"];
  return frames.is_array() && !frames.empty() && frames.back().value("kind", "") == "grab.verdict";
}

struct Samples {
  std::vector<double> micros;  // one at a time
  double serialSeconds = 0;
  int serialCount = 0;
  double parallelSeconds = 0;
  int parallelCount = 0;

  double serialRate() const { return serialCount / serialSeconds; }
  double parallelRate() const { return parallelCount / parallelSeconds; }
  double percentile(int p) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * static_cast<std::size_t>(p) / 100)];
  }
};

// `exchange` takes where to put the moment it ended, when it knows better
// than its return.
template <typename Exchange>
void oneAtATime(int count, Samples& samples, const Exchange& exchange) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    Clock::time_point end{};
    if (!exchange(&end)) fail("an exchange failed");
    if (end == Clock::time_point{}) end = Clock::now();
    samples.micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  samples.serialSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  samples.serialCount += count;
}

template <typename Exchange>
void manyAtOnce(int count, Samples& samples, const Exchange& exchange) {
  std::atomic<bool> failed = false;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int client = 0; client < parallelClients; ++client) {
    clients.emplace_back([&] {
      for (int i = 0; i < count / parallelClients; ++i) {
        if (!exchange(nullptr)) failed = true;
      }
    });
  }
  for (auto& client : clients) client.join();
  if (failed) fail("an exchange failed");
  samples.parallelSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  samples.parallelCount += count / parallelClients * parallelClients;
}

std::size_t entries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::bench;
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  // Short rounds, so a burst of load from elsewhere falls on every client.
  const int rounds = quick ? 4 : 20;
  const int serialPerRound = 100;
  const int parallelPerRound = 400;

  testing::TempDirectory directory;
  const std::string socket = directory.path() + "/vm.sock";
  testing::ChildProcess::Options options;
  options.arguments = {"--socket", socket};
  options.output = testing::ChildProcess::Stream::null;
  options.error = testing::ChildProcess::Stream::pipe;
  auto stub = testing::ChildProcess::start(VELMORA_STUB_APP_PATH, options);
  if (!stub) fail(stub.error().c_str());
  if (!stub->errorLine(5s)) fail("velmora-stub-app did not start");
  // The stub logs every envelope; a thread drains its log so it never
  // holds the stub up.
  std::thread([fd = stub->error()] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }).detach();
  // The handler's relay is built at its first request, from the environment.
  ::setenv("VELMORA_SOCKET_PATH", socket.c_str(), 1);

  // Warm-up: the relay and its log come into being once.
  for (int i = 0; i < 50; ++i) {
    if (!handlerExchange() || !bareExchange(socket)) fail("warm-up exchange failed");
  }
  // Counted once the idle threads of the queue and of the readers have
  // ended, and again at the end.
  const auto settledCount = [](const char* directory) {
    const auto deadline = Clock::now() + extension().queue.keepAlive() + 2s;
    while ((extension().queue.threads() > 0 || FrameReader::threads() > 0) && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // A thread that has left the queue's count ends a moment later.
    std::this_thread::sleep_for(50ms);
    return entries(directory);
  };
  const std::size_t threadsBefore = settledCount("/proc/self/task");
  const std::size_t descriptorsBefore = entries("/proc/self/fd");

  Samples bare, relay, direct;
  const auto viaSocket = [&](Clock::time_point* end) { return bareExchange(socket, end); };
  for (int round = 0; round < rounds; ++round) {
    oneAtATime(serialPerRound, bare, viaSocket);
    oneAtATime(serialPerRound, relay, handlerExchange);
    oneAtATime(serialPerRound, direct, relayExchange);
    manyAtOnce(parallelPerRound, bare, viaSocket);
    manyAtOnce(parallelPerRound, relay, handlerExchange);
    manyAtOnce(parallelPerRound, direct, relayExchange);
  }

  const std::size_t threadsAfter = settledCount("/proc/self/task");
  const std::size_t descriptorsAfter = entries("/proc/self/fd");
  const int relayExchanges = relay.serialCount + relay.parallelCount + direct.serialCount + direct.parallelCount;

  std::printf("hello + grab.offer against velmora-stub-app, %d rounds\n\n", rounds);
  std::printf("%-28s %14s %14s %9s %9s\n", "client", "1 at a time/s", "8 at once/s", "p50 us", "p99 us");
  std::printf("%-28s %14.0f %14.0f %9.1f %9.1f\n", "bare socket (floor)", bare.serialRate(), bare.parallelRate(),
              bare.percentile(50), bare.percentile(99));
  std::printf("%-28s %14.0f %14.0f %9.1f %9.1f\n", "handler + relay", relay.serialRate(), relay.parallelRate(),
              relay.percentile(50), relay.percentile(99));
  std::printf("%-28s %14.0f %14.0f %9.1f %9.1f\n", "relay.handle on the caller", direct.serialRate(),
              direct.parallelRate(), direct.percentile(50), direct.percentile(99));
  std::printf("\nafter %d relay exchanges: threads %zu -> %zu, descriptors %zu -> %zu\n", relayExchanges, threadsBefore,
              threadsAfter, descriptorsBefore, descriptorsAfter);
  // What 8 at once can gain at all: the bare client's exchanges cost the
  // stub and this machine the same, whoever makes them.
  std::printf("the bare client's 8 at once, x its 1 at a time: %.2f\n", bare.parallelRate() / bare.serialRate());

  const FigureTarget targets[] = {
      {"p50 latency, x the bare client (<= 1.3)", relay.percentile(50) / bare.percentile(50), 1.3, false},
      {"8 at once, x 1 at a time (>= 1.5)", relay.parallelRate() / relay.serialRate(), 1.5, true},
      {"threads left behind (0)", static_cast<double>(threadsAfter) - static_cast<double>(threadsBefore), 0, false},
      {"descriptors left behind (0)", static_cast<double>(descriptorsAfter) - static_cast<double>(descriptorsBefore), 0,
       false},
  };
  const int missed = printFigureTargets(targets);
  stub->signal(SIGTERM);
  stub->waitForExit(5s);
  return missed == 0 ? 0 : 1;
}
