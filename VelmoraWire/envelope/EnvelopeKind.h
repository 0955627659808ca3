#pragma once

#include <string_view>

// The envelope kinds the programs act on, spelled once for all of them.
namespace velmora::EnvelopeKind {

inline constexpr std::string_view hello = "session.hello";
inline constexpr std::string_view welcome = "session.welcome";
inline constexpr std::string_view ping = "session.ping";
inline constexpr std::string_view pong = "session.pong";
inline constexpr std::string_view bye = "session.bye";
inline constexpr std::string_view configGet = "config.get";
inline constexpr std::string_view configPush = "config.push";
inline constexpr std::string_view configAck = "config.ack";
inline constexpr std::string_view offer = "grab.offer";
inline constexpr std::string_view verdict = "grab.verdict";
inline constexpr std::string_view batch = "grab.batch";
inline constexpr std::string_view batchAck = "grab.batch.ack";
inline constexpr std::string_view cookiesFetch = "cookies.fetch";
inline constexpr std::string_view diagnostic = "diag.error";

}  // namespace velmora::EnvelopeKind
