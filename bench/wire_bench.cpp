// Envelope validation against a bare simdjson parse (the ceiling) and
// nlohmann's accept (the common choice), and frame decoding throughput.
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "bench/BenchPayloads.h"
#include "bench/SummaryReporter.h"

namespace velmora::bench {
namespace {

// 0: a hello, 1 and 2: uniform batches of 1 MiB and 64 MiB, 3: a realistic
// batch of 1 MiB.
const Bytes& payload(int which) {
  static const Bytes hello = helloEnvelope();
  static const Bytes oneMiB = batchEnvelope(1 << 20);
  static const Bytes sixtyFourMiB = batchEnvelope(64 << 20);
  static const Bytes realistic = realisticBatchEnvelope(1 << 20);
  switch (which) {
    case 0: return hello;
    case 1: return oneMiB;
    case 2: return sixtyFourMiB;
    default: return realistic;
  }
}

void setBytes(benchmark::State& state, const Bytes& json) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_Validate(benchmark::State& state) {
  const Bytes& json = payload(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(Envelope::validate(json));  // warm the thread's parser
  for (auto _ : state) {
    auto header = Envelope::validate(json);
    if (!header) state.SkipWithError("payload rejected");
    benchmark::DoNotOptimize(header);
  }
  setBytes(state, json);
}

void BM_SimdjsonParse(benchmark::State& state) {
  const Bytes& json = payload(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  benchmark::DoNotOptimize(parser.parse(json));  // warm the parser
  for (auto _ : state) {
    auto document = parser.parse(json);
    if (document.error()) state.SkipWithError("simdjson rejected the payload");
    benchmark::DoNotOptimize(document);
  }
  setBytes(state, json);
}

void BM_NlohmannAccept(benchmark::State& state) {
  const Bytes& json = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bool accepted = nlohmann::json::accept(json);
    if (!accepted) state.SkipWithError("nlohmann rejected the payload");
    benchmark::DoNotOptimize(accepted);
  }
  setBytes(state, json);
}

// One chunk holding `frames` frames of 100 payload bytes, appended and drained.
void BM_FrameDecoderDrain(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  const Bytes frame = *Framing::encode(Bytes(100, 'x'), Framing::maxMessageSize);
  Bytes chunk;
  for (int i = 0; i < frames; ++i) chunk += frame;
  for (auto _ : state) {
    FrameDecoder decoder(Framing::maxMessageSize);
    decoder.append(chunk);
    int taken = 0;
    (void)decoder.drain([&taken](Bytes payload) {
      benchmark::DoNotOptimize(payload);
      ++taken;
    });
    if (taken != frames) state.SkipWithError("lost frames");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
  state.SetItemsProcessed(state.iterations() * frames);
}

void payloadArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("payload")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Validate)->Apply(payloadArgs);
BENCHMARK(BM_SimdjsonParse)->Apply(payloadArgs);
BENCHMARK(BM_NlohmannAccept)->Apply(payloadArgs);
BENCHMARK(BM_FrameDecoderDrain)->ArgName("frames")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

std::vector<Target> targets() {
  const double chunkBytes = 100000.0 * 104;
  return {
      {"validate 200-byte hello: under 1 us per call", "BM_Validate/payload:0", "", 0, 1e-6},
      {"validate 1 MiB: >= 0.8x bare simdjson parse", "BM_Validate/payload:1", "BM_SimdjsonParse/payload:1", 0.8},
      {"validate 64 MiB: >= 0.8x bare simdjson parse", "BM_Validate/payload:2", "BM_SimdjsonParse/payload:2", 0.8},
      {"validate realistic 1 MiB: >= 0.8x bare simdjson parse", "BM_Validate/payload:3", "BM_SimdjsonParse/payload:3",
       0.8},
      {"validate 1 MiB: >= 5x nlohmann accept", "BM_Validate/payload:1", "BM_NlohmannAccept/payload:1", 5},
      {"validate 64 MiB: >= 5x nlohmann accept", "BM_Validate/payload:2", "BM_NlohmannAccept/payload:2", 5},
      {"drain 100,000 frames of 100 bytes: >= 1 GB/s", "BM_FrameDecoderDrain/frames:100000", "", 0, chunkBytes / 1e9},
  };
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  return velmora::bench::runBenchmarks(argc, argv, velmora::bench::targets());
}
