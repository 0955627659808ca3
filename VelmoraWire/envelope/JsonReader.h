#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

// Nesting accepted in any JSON this system reads and writes; deeper
// documents would overflow the stack when written back out. Counted in
// values: the top-level value is level 1 and every member or element is one
// level below its container, so 1024 nested arrays are within the limit only
// when the innermost is empty. The fast parser counts this way; every other
// reader and writer follows it.
inline constexpr std::size_t maxJsonDepth = 1024;

// Reads outside JSON into a value exactly as the envelope validator reads
// it: the first of duplicate members is kept, integers beyond 64 bits become
// doubles, a byte-order mark, raw NUL bytes and values nested deeper
// than maxJsonDepth are refused. Nothing when `json` is not JSON. Never throws.
std::optional<nlohmann::json> readJson(const Bytes& json);

}  // namespace velmora
