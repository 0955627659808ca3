// The frame decoder fed a stream in arbitrary chunks: whatever the chunking,
// it hands out the same payloads and fails at the same frame as when the
// whole stream arrives at once, and every byte is accounted for.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "VelmoraWire/framing/FrameDecoder.h"
#include "fuzz/Invariant.h"

namespace velmora {
namespace {

struct Decoded {
  std::vector<Bytes> payloads;
  bool failed = false;
};

// Takes every complete payload now buffered, as a reader does after each chunk.
void drain(FrameDecoder& decoder, Decoded& decoded) {
  while (!decoded.failed) {
    auto next = decoder.next();
    if (!next) {
      decoded.failed = true;
      fuzz::require(next.error().size > decoder.maxMessageSize(), "a refused frame is over the limit");
      return;
    }
    if (!*next) return;
    fuzz::require((*next)->capacity() >= (*next)->size() + payloadPadding, "payloads carry the parser's padding");
    decoded.payloads.push_back(std::move(**next));
  }
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  FuzzedDataProvider input(data, size);
  // Small limits let short inputs reach the limit check; the browser's is the one in use.
  const std::int64_t limit =
      input.ConsumeBool() ? Framing::maxMessageSize : input.ConsumeIntegralInRange<std::int64_t>(0, 512);

  FrameDecoder chunked(limit);
  Decoded inChunks;
  Bytes stream;
  while (input.remaining_bytes() > 0) {
    const Bytes chunk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 80));
    stream += chunk;
    chunked.append(chunk);
    drain(chunked, inChunks);
  }

  FrameDecoder whole(limit);
  Decoded atOnce;
  whole.append(stream);
  drain(whole, atOnce);

  fuzz::require(inChunks.payloads == atOnce.payloads, "chunking does not change the payloads");
  fuzz::require(inChunks.failed == atOnce.failed, "chunking does not change where the stream fails");
  fuzz::require(chunked.bufferedByteCount() == whole.bufferedByteCount(), "chunking does not change what is left");

  std::size_t handedOut = 0;
  for (const Bytes& payload : atOnce.payloads) handedOut += Framing::headerSize + payload.size();
  fuzz::require(handedOut + static_cast<std::size_t>(whole.bufferedByteCount()) == stream.size(),
                "every byte is handed out or still buffered");
  return 0;
}
