// End-to-end figures of velmora-bridge between a driver playing the browser
// and an application on a Unix socket, next to the same traffic through
// `socat -b 65536 STDIO UNIX-CONNECT:<path>`, a relay that parses nothing, at
// its fastest setting (its default 8 KiB blocks move about a third of that).
//
//   bridge_bench [--quick] [--bridge PATH]
//
// --bridge measures another build of velmora-bridge (an earlier one, say).
// Prints round-trip latency (p50, p99) of small envelopes one at a time,
// small envelopes per second with many in flight, MB/s of 1 MB envelopes in
// each direction, the relay's peak RSS and its CPU time while idle for 5 s,
// then each target with the ratio to socat. Exit status 1 when one is missed.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelmoraWire/Framing.h"
#include "VelmoraWire/UnixSocket.h"
#include "VelmoraWire/testing/TempDirectory.h"
#include "bench/BenchPayloads.h"
#include "bench/FigureTargets.h"
#include "tests/e2e/ChildProcess.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

// The application's side: accepts connections and, per the mode set before
// each measurement, echoes what it reads, swallows it, or answers the first
// bytes with a burst of frames.
class BenchApp {
 public:
  enum class Mode { echo, sink, source };

  explicit BenchApp(std::string path) : path_(std::move(path)), listener_(std::move(*UnixSocket::listen(path_, 16))) {
    std::thread([this] { acceptLoop(); }).detach();
  }

  void setMode(Mode mode, Bytes burst = {}, int burstCount = 0) {
    std::lock_guard guard(lock_);
    mode_ = mode;
    burst_ = std::move(burst);
    burstCount_ = burstCount;
    received_ = 0;
  }

  // Waits until the application has read `bytes` bytes since the mode was set.
  bool waitForReceived(std::uint64_t bytes, std::chrono::seconds timeout = 60s) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [&] { return received_ >= bytes; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto connection = UnixSocket::accept(listener_.get());
      if (!connection) return;
      std::thread([this, fd = std::make_shared<platform::UniqueFd>(std::move(*connection))] { serve(fd->get()); })
          .detach();
    }
  }

  void serve(int fd) {
    bool burstSent = false;
    while (auto bytes = UnixSocket::read(fd, 1 << 20)) {
      Mode mode;
      Bytes burst;
      int count = 0;
      {
        std::lock_guard guard(lock_);
        received_ += bytes->size();
        mode = mode_;
        if (mode == Mode::source && !burstSent) {
          burst = burst_;
          count = burstCount_;
        }
      }
      changed_.notify_all();
      if (mode == Mode::echo && !UnixSocket::writeAll(fd, *bytes)) return;
      if (mode == Mode::source && !burstSent) {
        burstSent = true;
        for (int i = 0; i < count; ++i) {
          if (!UnixSocket::writeAll(fd, burst)) return;
        }
      }
    }
  }

  std::string path_;
  platform::UniqueFd listener_;
  std::mutex lock_;
  std::condition_variable changed_;
  Mode mode_ = Mode::echo;
  Bytes burst_;
  int burstCount_ = 0;
  std::uint64_t received_ = 0;
};

struct Relay {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

ChildProcess start(const Relay& relay) {
  ChildProcess::Options options;
  options.arguments = relay.arguments;
  options.environment = relay.environment;
  options.input = ChildProcess::Stream::pipe;
  options.error = ChildProcess::Stream::null;
  auto child = ChildProcess::start(relay.program, options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", relay.name.c_str(), child.error().c_str());
    std::exit(2);
  }
  return std::move(*child);
}

// Reads exactly `count` bytes or fails.
bool readExactly(int fd, std::size_t count, Bytes* into = nullptr) {
  std::size_t got = 0;
  while (got < count) {
    auto bytes = UnixSocket::read(fd, static_cast<std::int64_t>(std::min<std::size_t>(count - got, 1 << 20)));
    if (!bytes) return false;
    got += bytes->size();
    if (into) into->append(*bytes);
  }
  return true;
}

Bytes frame(const Bytes& payload) { return *Framing::encode(payload, Framing::maxMessageSize); }

Bytes smallEnvelope(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "p-%06d", n % 1000000);
  return R"({"v":1,"id":")" + std::string(id) + R"(","kind":"session.ping","body":{"seq":1,"tab":"t"}})";
}

struct Figures {
  double p50Micros = 0, p99Micros = 0;
  double pipelinedPerSecond = 0;
  double toAppMBps = 0, toBrowserMBps = 0;
  double peakRssMB = 0;
  double idleCpuSeconds = -1;
};

long statusKilobytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Figures measure(const Relay& relay, BenchApp& app, bool quick) {
  Figures figures;
  const int roundTrips = quick ? 300 : 3000;
  const int pipelined = quick ? 5000 : 50000;
  const int bigFrames = quick ? 16 : 64;
  const Bytes big = batchEnvelope(1000000);
  const Bytes bigFrame = frame(big);

  {  // Latency, one small envelope at a time.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    std::vector<double> micros;
    for (int i = 0; i < roundTrips + 100; ++i) {
      const Bytes request = frame(smallEnvelope(i));
      const auto begin = Clock::now();
      if (!UnixSocket::writeAll(child.input(), request) || !readExactly(child.output(), request.size())) {
        std::fprintf(stderr, "%s: round trip failed\n", relay.name.c_str());
        std::exit(2);
      }
      if (i >= 100) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    figures.p50Micros = micros[micros.size() / 2];
    figures.p99Micros = micros[micros.size() * 99 / 100];
  }
  {  // Many small envelopes in flight.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    Bytes all;
    for (int i = 0; i < pipelined; ++i) all += frame(smallEnvelope(i));
    const auto begin = Clock::now();
    std::thread writer([&] { (void)UnixSocket::writeAll(child.input(), all); });
    const bool complete = readExactly(child.output(), all.size());
    writer.join();
    if (!complete) std::exit(2);
    figures.pipelinedPerSecond = pipelined / std::chrono::duration<double>(Clock::now() - begin).count();
  }
  {  // 1 MB envelopes, browser to app.
    app.setMode(BenchApp::Mode::sink);
    ChildProcess child = start(relay);
    const Bytes hello = frame(smallEnvelope(0));
    (void)UnixSocket::writeAll(child.input(), hello);  // connects the relay first
    app.waitForReceived(hello.size());
    app.setMode(BenchApp::Mode::sink);
    const auto begin = Clock::now();
    std::thread writer([&] {
      for (int i = 0; i < bigFrames; ++i) (void)UnixSocket::writeAll(child.input(), bigFrame);
    });
    const bool complete = app.waitForReceived(bigFrame.size() * bigFrames);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    writer.join();
    if (!complete) std::exit(2);
    figures.toAppMBps = bigFrame.size() * bigFrames / seconds / 1e6;
    figures.peakRssMB = statusKilobytes(child.pid(), "VmHWM:") / 1024.0;
  }
  {  // 1 MB envelopes, app to browser.
    app.setMode(BenchApp::Mode::source, bigFrame, bigFrames);
    ChildProcess child = start(relay);
    const auto begin = Clock::now();
    (void)UnixSocket::writeAll(child.input(), frame(smallEnvelope(0)));  // the app answers with the burst
    if (!readExactly(child.output(), bigFrame.size() * bigFrames)) std::exit(2);
    figures.toBrowserMBps = bigFrame.size() * bigFrames / std::chrono::duration<double>(Clock::now() - begin).count() / 1e6;
    figures.peakRssMB = std::max(figures.peakRssMB, statusKilobytes(child.pid(), "VmHWM:") / 1024.0);
  }
  {  // CPU time while connected and idle.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    const Bytes hello = frame(smallEnvelope(0));
    (void)UnixSocket::writeAll(child.input(), hello);
    readExactly(child.output(), hello.size());
    const double before = cpuSeconds(child.pid());
    std::this_thread::sleep_for(quick ? 1s : 5s);
    figures.idleCpuSeconds = cpuSeconds(child.pid()) - before;
  }
  return figures;
}

void print(const std::string& name, const Figures& f) {
  std::printf("%-16s %9.1f %9.1f %14.0f %12.1f %12.1f %10.1f %10.2f\n", name.c_str(), f.p50Micros, f.p99Micros,
              f.pipelinedPerSecond, f.toAppMBps, f.toBrowserMBps, f.peakRssMB, f.idleCpuSeconds);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  bool quick = false;
  std::string bridgePath = VELMORA_BRIDGE_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--quick") {
      quick = true;
    } else if (argument == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bridge_bench [--quick] [--bridge PATH]\n");
      return 2;
    }
  }
  velmora::testing::TempDirectory directory;
  const std::string socket = directory.path() + "/vm.sock";
  BenchApp app(socket);

  const std::vector<std::string> environment = velmora::testing::environmentWith({"VELMORA_SOCKET_PATH=" + socket});
  const Relay socat{"socat -b 65536", "/usr/bin/socat", {"-b", "65536", "STDIO", "UNIX-CONNECT:" + socket},
                    environment};
  const Relay bridge{"velmora-bridge", bridgePath, {"chrome-extension://bench/"}, environment};

  std::printf("%-16s %9s %9s %14s %12s %12s %10s %10s\n", "relay", "p50 us", "p99 us", "pipelined/s",
              "to app MB/s", "to br. MB/s", "peak MB", "idle CPU s");
  const Figures baseline = measure(socat, app, quick);
  print(socat.name, baseline);
  const Figures ours = measure(bridge, app, quick);
  print(bridge.name, ours);

  const FigureTarget targets[] = {
      {"1 MB throughput to the app, x socat (>= 0.8)", ours.toAppMBps / baseline.toAppMBps, 0.8, true},
      {"1 MB throughput to the browser, x socat (>= 0.8)", ours.toBrowserMBps / baseline.toBrowserMBps, 0.8, true},
      {"p50 round trip, x socat (<= 1.5)", ours.p50Micros / baseline.p50Micros, 1.5, false},
      {"pipelined small envelopes, x socat (>= 0.5)", ours.pipelinedPerSecond / baseline.pipelinedPerSecond, 0.5, true},
      {"idle CPU seconds over the idle period (0)", ours.idleCpuSeconds, 0.0, false},
      {"peak RSS MB relaying 1 MB frames (< 20)", ours.peakRssMB, 20.0, false},
  };
  return printFigureTargets(targets) == 0 ? 0 : 1;
}
