// The stub's message handling: one frame with any payload served over a
// socket pair. Every reply is a valid envelope, and every log line is one
// line that shows no cookie value.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/framing/FrameDecoder.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "core/stub/StubApp.h"
#include "core/stub/StubLogText.h"
#include "fuzz/Invariant.h"
#include "platform/system/UniqueFd.h"

namespace velmora {
namespace {

bool isCookieName(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key == "cookie" || key == "cookies";
}

bool showsNoCookie(const nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isCookieName(it.key()) ? *it != "[redacted]" : !showsNoCookie(*it)) return false;
    }
  } else if (value.is_array()) {
    return std::all_of(value.begin(), value.end(), showsNoCookie);
  }
  return true;
}

// A log line cut at its limit is no longer JSON. It is compact JSON up to
// the cut, where a quote inside a string is always escaped, so a cookie
// member shows as its name, a colon and then its value: that value must be
// "[redacted]", or as much of it as the cut left.
void checkCutText(std::string_view text) {
  const auto cut = text.find(StubLogText::cutMarker);
  fuzz::require(cut <= StubLogText::maxBytes, "a log line is cut at its limit");
  std::string kept(text.substr(0, cut));
  std::transform(kept.begin(), kept.end(), kept.begin(), [](unsigned char c) { return std::tolower(c); });
  constexpr std::string_view redacted = "\"[redacted]\"";
  for (std::string_view name : {"\"cookie\":", "\"cookies\":"}) {
    for (auto at = kept.find(name); at != std::string::npos; at = kept.find(name, at + 1)) {
      const std::string_view value = std::string_view(kept).substr(at + name.size());
      fuzz::require(value.starts_with(redacted) || redacted.starts_with(value), "a cut log line shows no cookie");
    }
  }
}

void checkLogLine(std::string_view line) {
  fuzz::require(line.find('\n') == std::string_view::npos, "a log line is one line");
  for (std::string_view prefix : {"<- ", "-> "}) {
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    if (line.ends_with(" bytes, not JSON]")) return;
    if (line.ends_with(" bytes]") && line.find(StubLogText::cutMarker) != std::string_view::npos) {
      checkCutText(line);
      return;
    }
    const auto logged = readJson(paddedBytes(line));
    fuzz::require(logged.has_value(), "a logged envelope is JSON");
    fuzz::require(showsNoCookie(*logged), "the log shows no cookie");
  }
}

StubApp& stub() {
  static const std::shared_ptr<StubApp> app = [] {
    StubApp::Options options;
    options.fetchCookiesURL = "https://example.com/";
    return StubApp::make(std::move(options));
  }();
  return *app;
}

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const auto frame =
      Framing::encode(std::string_view(reinterpret_cast<const char*>(data), size), StubApp::maxMessageSize);
  if (!frame) return 0;
  int ends[2];
  fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socket pair can be made");
  platform::UniqueFd browser(ends[0]);
  platform::UniqueFd app(ends[1]);

  // The browser's side writes and reads on threads of its own, so neither
  // direction can fill up and stall the stub.
  std::thread writer([&] {
    fuzz::require(UnixSocket::writeAll(browser.get(), *frame).has_value(), "the frame is sent");
    ::shutdown(browser.get(), SHUT_WR);
  });
  Bytes received;
  std::thread reader([&] {
    while (const auto chunk = UnixSocket::read(browser.get(), UnixSocket::readChunkSize)) received += *chunk;
  });
  stub().serve(app.get(), [](std::string_view line) { checkLogLine(line); });
  ::shutdown(app.get(), SHUT_WR);
  writer.join();
  reader.join();

  FrameDecoder replies(StubApp::maxMessageSize);
  replies.append(received);
  for (;;) {
    auto next = replies.next();
    fuzz::require(next.has_value(), "the stub's replies are framed within the limit");
    if (!*next) break;
    fuzz::require(Envelope::validate(**next).has_value(), "every reply of the stub is a valid envelope");
  }
  fuzz::require(replies.bufferedByteCount() == 0, "the stub writes whole frames");
  return 0;
}
