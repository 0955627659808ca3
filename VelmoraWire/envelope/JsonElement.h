#pragma once

#include <optional>

#include <simdjson.h>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

// Outside JSON read by the one parse behind readJson and Envelope::validate
// (the first of duplicate members wins, integers beyond 64 bits are doubles,
// a byte-order mark is refused), as the parser's own tree. For readers that
// need a few members of a payload that may be large: a nlohmann value of a
// 64 MiB array of small numbers costs gigabytes, the tree a fraction of that.
//
// The tree lives in the calling thread's parser: the element stays valid
// until the next read on this thread (parseJson, readJson,
// Envelope::validate). Nothing when `json` is not JSON. Never throws.
std::optional<simdjson::dom::element> parseJson(const Bytes& json);

// Lets go of the memory the calling thread's parser and its buffers hold
// (about 13 bytes per byte of the largest document read on this thread).
// The next read on this thread starts from a fresh parser.
void releaseThreadParser();

}  // namespace velmora
