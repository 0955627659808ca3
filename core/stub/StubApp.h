#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Bytes.h"
#include "VelmoraWire/framing/Framing.h"
#include "core/session/IDSequence.h"

namespace velmora {

// Plays the desktop application's side of the socket: validates each
// envelope and answers it the way the application would, with fixed and
// predictable replies (a welcome and a configuration push for a hello, a
// verdict for each offer, an acknowledgement for each batch, an error reply
// for anything it does not serve). Test programs and velmora-stub-app hand it
// accepted connections.
//
// Made by make() and held by std::shared_ptr: one instance may serve many
// connections on many threads at once, and its reply and job identifiers are
// unique across all of them. `options` is not guarded; replace it only while
// no connection is being served.
class StubApp {
 public:
  // How the stub answers "grab.offer".
  enum class Verdict { take, decline, silent, error };
  static constexpr std::array<Verdict, 4> allVerdicts = {Verdict::take, Verdict::decline, Verdict::silent,
                                                         Verdict::error};

  // The verdict's text, as written on the command line ("take", …).
  static constexpr std::string_view rawValue(Verdict verdict) {
    switch (verdict) {
      case Verdict::take: return "take";
      case Verdict::decline: return "decline";
      case Verdict::silent: return "silent";
      case Verdict::error: return "error";
    }
    return {};
  }

  // The verdict whose text is exactly `text`, or nothing.
  static constexpr std::optional<Verdict> verdict(std::string_view text) {
    for (Verdict candidate : allVerdicts) {
      if (rawValue(candidate) == text) return candidate;
    }
    return std::nullopt;
  }

  // The configuration a stub pushes when nobody gives it another: capture
  // settings, modifier keys, UI switches and no site rules. Built once.
  static const nlohmann::json& defaultConfig();

  struct Options {
    Verdict verdict = Verdict::take;
    // A JSON object; pushed with "rev" set to `rev`. Anything else counts as
    // an empty object.
    nlohmann::json config = defaultConfig();
    std::int64_t rev = 1;
    // When present, every hello is also answered with a "cookies.fetch" for
    // this URL. Must be valid UTF-8.
    std::optional<std::string> fetchCookiesURL;
  };

  // The app side limit on frames in both directions.
  static constexpr std::int64_t maxMessageSize = Framing::maxAppMessageSize;

  static std::shared_ptr<StubApp> make(Options options);

  StubApp(const StubApp&) = delete;
  StubApp& operator=(const StubApp&) = delete;

  // Read by configPush and handle on every call. See the class comment.
  Options options;

  // One "config.push" envelope (not framed) carrying options.config with
  // "rev" = options.rev, answering `re` when given.
  Bytes configPush(const std::optional<std::string>& re);

  // The replies to one envelope payload (without its length prefix), in the
  // order they are to be sent; often none. Never throws.
  std::vector<Bytes> handle(const Bytes& frame) noexcept;

  // Serves the connected stream socket `fd` until the peer closes it, a read
  // fails, or a frame cannot be read, framed or written (logged as
  // "connection error: …"). Logs every envelope in and out, with cookie
  // values redacted and cut at StubLogText::maxBytes, by calling `log` on
  // this thread. Never closes `fd`; never throws. Memory stays within about
  // 13 bytes per byte of the largest frame (its parse), and what a large
  // frame took goes back to the system when the connection ends.
  void serve(int fd, const std::function<void(std::string_view)>& log) noexcept;

 private:
  explicit StubApp(Options options) : options(std::move(options)) {}

  std::string nextReplyID();
  std::string nextJobID();

  IDSequence replyIDs_;
  IDSequence jobIDs_{200};  // job numbers start at 201
};

}  // namespace velmora
