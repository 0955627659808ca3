#pragma once

#include <cstddef>
#include <string_view>

#include "VelmoraWire/framing/Framing.h"

// The dictionaries the Safari extension's script exchanges with its native
// side, as both ends of the extension host's stream know them: the relay
// that answers a script message and the host that carries the answer in a
// frame of its own. Neither end needs the other's interface for them.
namespace velmora::SafariMessage {

// The keys of the script's message and of its reply.
struct Key {
  static constexpr std::string_view hello = "hello";
  static constexpr std::string_view frame = "frame";
  static constexpr std::string_view notify = "notify";
  static constexpr std::string_view frames = "frames";
  static constexpr std::string_view profileID = "profileId";
};

// Room kept behind a reply for the host's own wrapping
// ({"message":…,"request":N}).
inline constexpr std::size_t hostWrappingRoom = 64;

// No reply to a script message is longer: the extension host's frame less
// the room for its wrapping.
inline constexpr std::size_t maxReplySize = Framing::maxSafariHostMessageSize - hostWrappingRoom;

}  // namespace velmora::SafariMessage
