// The Safari host stream: one request frame with any payload, answered by an
// extension that hands its input item straight back. The host answers with
// exactly one reply frame that carries the request's "message" unchanged
// (null when the request had none or was no JSON object).
#include <sys/mman.h>
#include <unistd.h>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "fuzz/Invariant.h"
#include "platform/system/UniqueFd.h"
#include "safari-extension/ExtensionHost.h"

namespace velmora {
namespace {

platform::UniqueFd memoryFile(std::string_view bytes) {
  platform::UniqueFd file(::memfd_create("velmora-fuzz-stream", MFD_CLOEXEC));
  fuzz::require(static_cast<bool>(file), "a memory file can be made");
  fuzz::require(UnixSocket::writeAll(file.get(), bytes).has_value(), "the memory file takes the stream");
  ::lseek(file.get(), 0, SEEK_SET);
  return file;
}

void echo(std::shared_ptr<platform::ExtensionContext> context) {
  std::vector<platform::ExtensionItem> items;
  const auto& inputs = context->inputItems();
  if (!inputs.empty()) items.push_back(std::any_cast<platform::ExtensionItem>(inputs.front()));
  context->completeRequestReturningItems(std::move(items));
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static const platform::SystemLog log("app.velmora.mac.safari-extension", "relay");
  const Bytes payload(reinterpret_cast<const char*>(data), size);
  const auto frame = Framing::encode(payload, ExtensionHost::maxFrameSize);
  if (!frame) return 0;
  const platform::UniqueFd input = memoryFile(*frame);
  const platform::UniqueFd output = memoryFile({});
  fuzz::require(ExtensionHost::run(input.get(), output.get(), echo, log) == ExtensionHost::exitSuccess,
                "the host answers a request within its limits");

  ::lseek(output.get(), 0, SEEK_SET);
  FrameDecoder replies(ExtensionHost::maxFrameSize);
  while (const auto chunk = UnixSocket::read(output.get(), UnixSocket::readChunkSize)) replies.append(*chunk);
  auto reply = replies.next();
  fuzz::require(reply.has_value() && reply->has_value(), "the host writes a reply frame");
  fuzz::require(replies.bufferedByteCount() == 0, "the host writes exactly one reply");
  const auto written = readJson(**reply);
  fuzz::require(written.has_value() && written->is_object(), "the reply is a JSON object");
  fuzz::require(written->value("request", 0) == 1, "the first request is number 1");

  nlohmann::json expected;
  if (const auto request = readJson(payload); request && request->is_object() && request->contains("message")) {
    expected = request->at("message");
  }
  fuzz::require(written->at("message") == expected, "the reply carries the request's message unchanged");
  return 0;
}
