#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace velmora::StubLogText {

// Past this many bytes a logged envelope is cut: a 64 MiB frame would
// otherwise become a 64 MiB log line, copied several times on its way out.
inline constexpr std::size_t maxBytes = 4096;

// What is written after a cut text, before the payload's byte count.
inline constexpr std::string_view cutMarker = " ... [";

// How one envelope of `size` bytes appears in the stub's log: its JSON
// compact on one line, the members of every object sorted by name (the
// first of duplicates kept), the value of every cookie member at any depth
// shown as "[redacted]". A text longer than maxBytes is cut there and
// followed by cutMarker, the payload's size and " bytes]". A payload that is
// not JSON (`parsed` empty) could hide a cookie anywhere, so only its length
// is shown. Work and memory stay within a small multiple of maxBytes
// whatever the payload's size.
std::string of(std::size_t size, const std::optional<simdjson::dom::element>& parsed);

}  // namespace velmora::StubLogText
