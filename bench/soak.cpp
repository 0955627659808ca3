// A long run of velmora-bridge against velmora-stub-app, as a browser
// would drive it for days: many small envelopes, then many large ones.
// Samples each process's resident memory, threads and open descriptors as it
// goes and says whether they stayed flat.
//
//   soak [SMALL_COUNT [LARGE_COUNT]]     (defaults: 1000000 and 2000)
//
// Exit status 0 when every figure stayed flat, 1 when one grew.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/TimedFrames.h"
#include "bench/BenchPayloads.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

struct Sample {
  long rssKB = 0;
  long threads = 0;
  long descriptors = 0;
};

Sample sample(pid_t pid) {
  Sample result;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> result.rssKB;
    if (key == "Threads:") status >> result.threads;
  }
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++result.descriptors;
  }
  return result;
}

// A figure is flat when its second half never rose above its first half's
// peak (with a little room for the allocator's rounding).
bool flat(const std::vector<long>& values, long slack) {
  if (values.size() < 4) return true;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  const long firstPeak = *std::max_element(values.begin(), middle);
  const long secondPeak = *std::max_element(middle, values.end());
  return secondPeak <= firstPeak + slack;
}

struct Series {
  std::vector<long> rssKB, threads, descriptors;

  void add(const Sample& s) {
    rssKB.push_back(s.rssKB);
    threads.push_back(s.threads);
    descriptors.push_back(s.descriptors);
  }

  bool report(const char* name) const {
    const bool rssFlat = flat(rssKB, 8 * 1024);
    const bool threadsFlat = flat(threads, 2);
    const bool descriptorsFlat = flat(descriptors, 0);
    std::printf("%-16s RSS %6ld -> %6ld KB (peak %6ld) %-5s threads %3ld -> %3ld %-5s descriptors %3ld -> %3ld %s\n",
                name, rssKB.front(), rssKB.back(), *std::max_element(rssKB.begin(), rssKB.end()),
                rssFlat ? "flat" : "GREW", threads.front(), threads.back(), threadsFlat ? "flat" : "GREW",
                descriptors.front(), descriptors.back(), descriptorsFlat ? "flat" : "GREW");
    return rssFlat && threadsFlat && descriptorsFlat;
  }
};

// Sends `count` envelopes made by `make` through the bridge while another
// thread reads every reply, sampling both processes `samples` times.
bool phase(const char* title, ChildProcess& bridge, ChildProcess& stub, long count, int samples,
           const std::function<Bytes(long)>& make) {
  std::printf("== %s: %ld envelopes\n", title, count);
  std::atomic<long> replies{0};
  std::thread reader([&] {
    testing::TimedFrames fromBridge(bridge.output(), Framing::maxMessageSize);
    while (replies.load() < count) {
      if (!fromBridge.receive(30s)) return;
      replies.fetch_add(1);
    }
  });
  Series bridgeSeries, stubSeries;
  const auto start = std::chrono::steady_clock::now();
  const long every = std::max(1L, count / samples);
  for (long i = 0; i < count; ++i) {
    const Bytes frame = *Framing::encode(make(i), Framing::maxMessageSize);
    if (!UnixSocket::writeAll(bridge.input(), frame)) {
      std::printf("the bridge stopped taking input at envelope %ld\n", i);
      break;
    }
    // Never more than a window ahead of the replies: memory is measured at
    // a steady state, not while the pipes fill.
    while (i - replies.load() > 256) std::this_thread::sleep_for(50us);
    if (i % every == 0) {
      bridgeSeries.add(sample(bridge.pid()));
      stubSeries.add(sample(stub.pid()));
    }
  }
  reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld replies in %.1f s (%.0f/s)\n", replies.load(), seconds, replies.load() / seconds);
  const bool bridgeFlat = bridgeSeries.report("velmora-bridge");
  const bool stubFlat = stubSeries.report("velmora-stub-app");
  return replies.load() == count && bridgeFlat && stubFlat;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora;
  using namespace velmora::bench;
  const long smallCount = argc > 1 ? std::stol(argv[1]) : 1000000;
  const long largeCount = argc > 2 ? std::stol(argv[2]) : 2000;

  testing::TempDirectory directory;
  const std::string socket = directory.path() + "/vm.sock";
  ChildProcess::Options stubOptions;
  stubOptions.arguments = {"--socket", socket};
  stubOptions.error = ChildProcess::Stream::null;  // its log of every envelope is not the point here
  auto stub = ChildProcess::start(VELMORA_STUB_APP_PATH, stubOptions);
  if (!stub) return std::fprintf(stderr, "%s\n", stub.error().c_str()), 2;
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);

  ChildProcess::Options bridgeOptions;
  bridgeOptions.arguments = {"chrome-extension://soak/"};
  bridgeOptions.environment = testing::environmentWith({"VELMORA_SOCKET_PATH=" + socket});
  bridgeOptions.input = ChildProcess::Stream::pipe;
  bridgeOptions.error = ChildProcess::Stream::null;
  auto bridge = ChildProcess::start(VELMORA_BRIDGE_PATH, bridgeOptions);
  if (!bridge) return std::fprintf(stderr, "%s\n", bridge.error().c_str()), 2;

  const Bytes hello = R"({"v":1,"id":"h-1","kind":"session.hello","body":{"ext":"soak"}})";
  const Bytes large = batchEnvelope(900 * 1000);
  bool ok = phase("hello and pings", *bridge, *stub, smallCount, 40, [&](long i) -> Bytes {
    if (i == 0) return hello;  // answered twice: a welcome and a config push
    return R"({"v":1,"id":"p-)" + std::to_string(i) + R"(","kind":"session.ping","body":{}})";
  });
  // The hello's second reply was counted for the last ping; the count stays
  // right from here on.
  ok = phase("large batches", *bridge, *stub, largeCount, 40, [&](long) { return large; }) && ok;
  bridge->closeInput();
  const auto status = bridge->waitForExit(5000ms);
  std::printf("bridge %s after its input closed\n", status ? "exited" : "still running");
  std::printf("%s\n", ok && status ? "every figure stayed flat" : "SOMETHING GREW OR STOPPED");
  return ok && status ? 0 : 1;
}
