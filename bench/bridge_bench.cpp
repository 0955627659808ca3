// End-to-end figures of velmora-bridge between a driver playing the browser
// and an application on a Unix socket, next to the same traffic through
// `socat -b 65536 STDIO UNIX-CONNECT:<path>`, a relay that parses nothing, at
// its fastest setting (its default 8 KiB blocks move about a third of that).
//
//   bridge_bench [--quick] [--rounds N] [--bridge PATH]
//
// --bridge measures another build of velmora-bridge (an earlier one, say).
// The two relays take turns for --rounds rounds (5; 1 with --quick) and each
// figure is the median of its rounds.
// Prints round-trip latency (p50, p99) of small envelopes one at a time,
// small envelopes per second with many in flight (each written on its own,
// as a browser writes its messages, and all in one write), the relay's peak RSS and
// its CPU time while idle for 5 s; then, for two kinds of 1 MiB envelope
// (a realistic batch and a uniform one), MB/s in each direction with the
// relay's CPU time per MB, beside the CPU time per MB of validating the same
// envelope alone in this process. Then each target with its ratio: for bulk,
// the bridge's CPU per MB against what any validating relay pays (socat's
// CPU per MB for the kernel's copies, plus the validation alone) and its
// throughput against what that cost allows on one core. Exit status 1 when
// one is missed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "VelmoraWire/testing/Frames.h"
#include "bench/BenchApp.h"
#include "bench/BenchPayloads.h"
#include "bench/FigureTargets.h"
#include "bench/Relay.h"
#include "platform/system/SystemCall.h"
#include "platform/testing/ChildProcess.h"
#include "platform/testing/TempDirectory.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::frameOf;

// Reads exactly `count` bytes into a buffer reused from call to call, so
// the figures measure the relay rather than this process's allocator.
bool readExactly(int fd, std::size_t count) {
  static thread_local std::vector<char> buffer(1 << 20);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        platform::retryOnInterrupt([&] { return ::read(fd, buffer.data(), std::min(count - got, buffer.size())); });
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes smallEnvelope(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "p-%06d", n % 1000000);
  return R"({"v":1,"id":")" + std::string(id) + R"(","kind":"session.ping","body":{"seq":1,"tab":"t"}})";
}

// CPU time used by every thread of process `pid` so far, to the
// nanosecond (the tick counts in /proc/PID/stat are too coarse for a run
// of a few hundred milliseconds).
double cpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec time{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0) return -1;
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

double threadCpuSeconds() {
  timespec time{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

long statusKilobytes(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// A payload of the bulk rows, with the cost of validating it alone.
struct BulkPayload {
  std::string name;
  Bytes frame;
  Bytes envelope;  // the frame's payload, padded for the parser
};

// What validation alone costs per MB of `payload` on this thread: the
// least a relay that validates every envelope can spend.
double validationMsPerMB(const Bytes& payload, int rounds) {
  if (!Envelope::validate(payload)) {  // also warms the thread's parser
    std::fprintf(stderr, "bench payload is not a valid envelope\n");
    std::exit(2);
  }
  const double before = threadCpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    if (!Envelope::validate(payload)) std::exit(2);
  }
  return (threadCpuSeconds() - before) * 1e3 / (static_cast<double>(payload.size()) * rounds / 1e6);
}

struct Transfer {
  double mbPerSecond = 0;
  double cpuMsPerMB = 0;  // the relay's CPU time, all threads, user and system
};

struct Bulk {
  Transfer toApp, toBrowser;
  // Measured just before and just after this relay's rows and averaged: the
  // other work on a shared machine moves both by a third from one minute to
  // the next, and only figures taken side by side compare.
  double validationMsPerMB = 0;
};

struct Figures {
  double p50Micros = 0, p99Micros = 0;
  double pipelinedPerSecond = 0;  // one write per envelope
  double pipelinedCpuMicros = 0;  // the relay's CPU time per envelope there
  double streamedPerSecond = 0;   // all envelopes in one write
  std::vector<Bulk> bulk;         // one per BulkPayload, in their order
  double peakRssMB = 0;
  double idleCpuSeconds = -1;
};

// The median of `value` over the rounds: one round slowed by other work on a
// shared machine moves it no more than the fastest one does.
template <typename Value>
double median(const std::vector<Figures>& rounds, Value value) {
  std::vector<double> values;
  for (const Figures& round : rounds) values.push_back(value(round));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Figures medianOf(const std::vector<Figures>& rounds) {
  Figures m;
  m.p50Micros = median(rounds, [](const Figures& f) { return f.p50Micros; });
  m.p99Micros = median(rounds, [](const Figures& f) { return f.p99Micros; });
  m.pipelinedPerSecond = median(rounds, [](const Figures& f) { return f.pipelinedPerSecond; });
  m.pipelinedCpuMicros = median(rounds, [](const Figures& f) { return f.pipelinedCpuMicros; });
  m.streamedPerSecond = median(rounds, [](const Figures& f) { return f.streamedPerSecond; });
  // Memory and idle CPU are limits: the worst round counts.
  for (const Figures& f : rounds) {
    m.peakRssMB = std::max(m.peakRssMB, f.peakRssMB);
    m.idleCpuSeconds = std::max(m.idleCpuSeconds, f.idleCpuSeconds);
  }
  for (std::size_t i = 0; i < rounds.front().bulk.size(); ++i) {
    Bulk b;
    b.toApp.mbPerSecond = median(rounds, [i](const Figures& f) { return f.bulk[i].toApp.mbPerSecond; });
    b.toApp.cpuMsPerMB = median(rounds, [i](const Figures& f) { return f.bulk[i].toApp.cpuMsPerMB; });
    b.toBrowser.mbPerSecond = median(rounds, [i](const Figures& f) { return f.bulk[i].toBrowser.mbPerSecond; });
    b.toBrowser.cpuMsPerMB = median(rounds, [i](const Figures& f) { return f.bulk[i].toBrowser.cpuMsPerMB; });
    b.validationMsPerMB = median(rounds, [i](const Figures& f) { return f.bulk[i].validationMsPerMB; });
    m.bulk.push_back(b);
  }
  return m;
}

Transfer transfer(std::size_t bytes, double seconds, double cpuSeconds) {
  const double megabytes = static_cast<double>(bytes) / 1e6;
  return Transfer{megabytes / seconds, cpuSeconds * 1e3 / megabytes};
}

// `count` frames from the browser to the application, through a relay that
// has already connected.
Transfer measureToApp(const Relay& relay, BenchApp& app, const Bytes& bigFrame, int count, double& peakRssMB) {
  app.setMode(BenchApp::Mode::sink);
  ChildProcess child = start(relay);
  const Bytes hello = frameOf(smallEnvelope(0));
  (void)UnixSocket::writeAll(child.input(), hello);  // connects the relay first
  app.waitForReceived(hello.size());
  app.setMode(BenchApp::Mode::sink);
  const double cpuBefore = cpuSeconds(child.pid());
  const auto begin = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) (void)UnixSocket::writeAll(child.input(), bigFrame);
  });
  const bool complete = app.waitForReceived(bigFrame.size() * count);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = cpuSeconds(child.pid()) - cpuBefore;
  writer.join();
  if (!complete) std::exit(2);
  peakRssMB = std::max(peakRssMB, statusKilobytes(child.pid(), "VmHWM:") / 1024.0);
  return transfer(bigFrame.size() * count, seconds, cpu);
}

// `count` frames from the application to the browser, through a relay that
// has already connected.
Transfer measureToBrowser(const Relay& relay, BenchApp& app, const Bytes& bigFrame, int count, double& peakRssMB) {
  app.setMode(BenchApp::Mode::echo);
  ChildProcess child = start(relay);
  const Bytes hello = frameOf(smallEnvelope(0));
  if (!UnixSocket::writeAll(child.input(), hello) || !readExactly(child.output(), hello.size())) std::exit(2);
  app.setMode(BenchApp::Mode::source, bigFrame, count);
  const double cpuBefore = cpuSeconds(child.pid());
  const auto begin = Clock::now();
  (void)UnixSocket::writeAll(child.input(), frameOf(smallEnvelope(1)));  // the app answers with the burst
  if (!readExactly(child.output(), bigFrame.size() * count)) std::exit(2);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const double cpu = cpuSeconds(child.pid()) - cpuBefore;
  peakRssMB = std::max(peakRssMB, statusKilobytes(child.pid(), "VmHWM:") / 1024.0);
  return transfer(bigFrame.size() * count, seconds, cpu);
}

Figures measure(const Relay& relay, BenchApp& app, const std::vector<BulkPayload>& payloads, bool quick) {
  Figures figures;
  const int roundTrips = quick ? 300 : 3000;
  const int pipelined = quick ? 5000 : 50000;
  const int bigFrames = quick ? 16 : 64;

  {  // Latency, one small envelope at a time.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    std::vector<double> micros;
    for (int i = 0; i < roundTrips + 100; ++i) {
      const Bytes request = frameOf(smallEnvelope(i));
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
  {  // Many small envelopes in flight, each in a write of its own as a browser writes them.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    std::vector<Bytes> frames;
    std::size_t total = 0;
    for (int i = 0; i < pipelined; ++i) total += frames.emplace_back(frameOf(smallEnvelope(i))).size();
    const double cpuBefore = cpuSeconds(child.pid());
    const auto begin = Clock::now();
    std::thread writer([&] {
      for (const Bytes& frame : frames) {
        if (!UnixSocket::writeAll(child.input(), frame)) return;
      }
    });
    const bool complete = readExactly(child.output(), total);
    writer.join();
    if (!complete) std::exit(2);
    figures.pipelinedPerSecond = pipelined / std::chrono::duration<double>(Clock::now() - begin).count();
    figures.pipelinedCpuMicros = (cpuSeconds(child.pid()) - cpuBefore) * 1e6 / pipelined;
  }
  {  // The same envelopes written all at once: every read brings the relay 64 KiB of them.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    Bytes all;
    for (int i = 0; i < pipelined; ++i) all += frameOf(smallEnvelope(i));
    const auto begin = Clock::now();
    std::thread writer([&] { (void)UnixSocket::writeAll(child.input(), all); });
    const bool complete = readExactly(child.output(), all.size());
    writer.join();
    if (!complete) std::exit(2);
    figures.streamedPerSecond = pipelined / std::chrono::duration<double>(Clock::now() - begin).count();
  }
  const int validationRounds = quick ? 50 : 200;
  for (const BulkPayload& payload : payloads) {
    Bulk bulk;
    const double floorBefore = validationMsPerMB(payload.envelope, validationRounds);
    bulk.toApp = measureToApp(relay, app, payload.frame, bigFrames, figures.peakRssMB);
    bulk.toBrowser = measureToBrowser(relay, app, payload.frame, bigFrames, figures.peakRssMB);
    bulk.validationMsPerMB = (floorBefore + validationMsPerMB(payload.envelope, validationRounds)) / 2;
    figures.bulk.push_back(bulk);
  }
  {  // CPU time while connected and idle.
    app.setMode(BenchApp::Mode::echo);
    ChildProcess child = start(relay);
    const Bytes hello = frameOf(smallEnvelope(0));
    (void)UnixSocket::writeAll(child.input(), hello);
    readExactly(child.output(), hello.size());
    std::this_thread::sleep_for(200ms);  // lets the relay finish handling the reply
    const double before = cpuSeconds(child.pid());
    std::this_thread::sleep_for(quick ? 1s : 5s);
    figures.idleCpuSeconds = cpuSeconds(child.pid()) - before;
  }
  return figures;
}

void printSmall(const std::string& name, const Figures& f) {
  std::printf("%-26s %9.1f %9.1f %14.0f %10.2f %14.0f %10.1f %12.6f\n", name.c_str(), f.p50Micros, f.p99Micros,
              f.pipelinedPerSecond, f.pipelinedCpuMicros, f.streamedPerSecond, f.peakRssMB, f.idleCpuSeconds);
}

void printBulk(const std::string& name, const Transfer& toApp, const Transfer& toBrowser) {
  std::printf("%-26s %12.1f %10.3f %14.1f %10.3f\n", name.c_str(), toApp.mbPerSecond, toApp.cpuMsPerMB,
              toBrowser.mbPerSecond, toBrowser.cpuMsPerMB);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora::bench;
  bool quick = false;
  int rounds = 5;
  std::string bridgePath = VELMORA_BRIDGE_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--quick") {
      quick = true;
      rounds = 1;
    } else if (argument == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bridge_bench [--quick] [--rounds N] [--bridge PATH]\n");
      return 2;
    }
  }
  velmora::testing::TempDirectory directory;
  const std::string socket = directory.path() + "/vm.sock";
  BenchApp app(socket);

  const std::vector<std::string> environment = velmora::testing::environmentWith({"VELMORA_SOCKET_PATH=" + socket});
  const Relay socat{
      "socat -b 65536", "/usr/bin/socat", {"-b", "65536", "STDIO", "UNIX-CONNECT:" + socket}, environment};
  const Relay bridge{"velmora-bridge", bridgePath, {"chrome-extension://bench/"}, environment};

  const auto bulkPayload = [](std::string name, const velmora::Bytes& envelope) {
    return BulkPayload{std::move(name), frameOf(envelope), velmora::paddedBytes(envelope)};
  };
  const std::vector<BulkPayload> payloads = {
      bulkPayload("realistic", realisticBatchEnvelope(velmora::Framing::maxMessageSize)),
      bulkPayload("uniform", batchEnvelope(1000000)),
  };
  // The relays take turns, round after round, so that a spell of other work
  // on the machine falls on both; each figure is its median over the rounds.
  std::vector<Figures> socatRounds, bridgeRounds;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      socatRounds.push_back(measure(socat, app, payloads, quick));
      bridgeRounds.push_back(measure(bridge, app, payloads, quick));
    } else {
      bridgeRounds.push_back(measure(bridge, app, payloads, quick));
      socatRounds.push_back(measure(socat, app, payloads, quick));
    }
  }
  const Figures baseline = medianOf(socatRounds);
  const Figures ours = medianOf(bridgeRounds);
  std::printf("medians of %d round%s, the relays taking turns\n\n", rounds, rounds == 1 ? "" : "s");

  std::printf("%-26s %9s %9s %14s %10s %14s %10s %12s\n", "small envelopes", "p50 us", "p99 us", "pipelined/s",
              "CPU us/env", "one write/s", "peak MB", "idle CPU s");
  printSmall(socat.name, baseline);
  printSmall(bridge.name, ours);
  std::printf("\n%-26s %12s %10s %14s %10s\n", "1 MiB envelopes", "to app MB/s", "CPU ms/MB", "to br. MB/s",
              "CPU ms/MB");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string& name = payloads[i].name;
    printBulk(name + ": " + socat.name, baseline.bulk[i].toApp, baseline.bulk[i].toBrowser);
    printBulk(name + ": " + bridge.name, ours.bulk[i].toApp, ours.bulk[i].toBrowser);
    const Transfer floor{0, ours.bulk[i].validationMsPerMB};
    printBulk(name + ": validation alone", floor, floor);
  }

  // What any relay pays per MB: the copies through the kernel (socat's own
  // CPU time) and, for one that validates everything, the validation alone.
  // The bridge's CPU per MB is held to that, and its throughput to what that
  // cost allows on one core.
  std::vector<FigureTarget> targets;
  std::vector<std::string> names;  // the targets' texts, alive while they are printed
  names.reserve(payloads.size() * 6);
  const auto add = [&](std::string what, double value, double wanted, bool higherIsBetter) {
    names.push_back(std::move(what));
    targets.push_back({names.back().c_str(), value, wanted, higherIsBetter});
  };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string& name = payloads[i].name;
    const double validation = ours.bulk[i].validationMsPerMB;
    const struct {
      const char* direction;
      const Transfer& ours;
      const Transfer& socat;
    } directions[] = {{"to the app", ours.bulk[i].toApp, baseline.bulk[i].toApp},
                      {"to the browser", ours.bulk[i].toBrowser, baseline.bulk[i].toBrowser}};
    for (const auto& d : directions) {
      const double cost = d.socat.cpuMsPerMB + validation;
      add(name + " " + d.direction + ", CPU/MB x (socat + validation) (<= 1.1)", d.ours.cpuMsPerMB / cost, 1.1, false);
      add(name + " " + d.direction + ", MB/s x 1/(socat + validation) (>= 0.9)", d.ours.mbPerSecond * cost / 1000.0,
          0.9, true);
      add(name + " " + d.direction + ", MB/s x socat (no target)", d.ours.mbPerSecond / d.socat.mbPerSecond, 0.0, true);
    }
  }
  add("p50 round trip, x socat (<= 0.8)", ours.p50Micros / baseline.p50Micros, 0.8, false);
  add("pipelined small envelopes, x socat (>= 1.0)", ours.pipelinedPerSecond / baseline.pipelinedPerSecond, 1.0, true);
  add("small envelopes in one write, x socat (no target)", ours.streamedPerSecond / baseline.streamedPerSecond, 0.0,
      true);
  add("idle CPU seconds over the idle period (0)", ours.idleCpuSeconds, 0.0, false);
  add("peak RSS MB relaying 1 MiB frames (< 20)", ours.peakRssMB, 20.0, false);
  const int missed = printFigureTargets(targets);
  return missed == 0 ? 0 : 1;
}
