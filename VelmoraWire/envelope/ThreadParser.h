#pragma once

// Internal to VelmoraWire: the one JSON parse that every reader of outside
// JSON goes through, so all of them agree on what a payload says.

#include <simdjson.h>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora::detail {

// Parses `json` with the calling thread's reused parser; a leading byte-order
// mark is refused. Integers outside
// the 64-bit range, which the parser refuses, are read as doubles. The
// result's elements stay valid until the next call on the same thread.
simdjson::simdjson_result<simdjson::dom::element> parseOnThisThread(const Bytes& json);
// The same, reading the bytes where they lie.
simdjson::simdjson_result<simdjson::dom::element> parseOnThisThread(PaddedView json);

// Frees the calling thread's parser and its buffers; the next parse starts
// from a fresh parser.
void releaseThreadParser();

// Bytes of document the calling thread's parser has room for.
std::size_t threadParserCapacity();

// The value held by `result` as type T, or T{} when it holds another type or
// an error. Copies out of the result, so no reference to a temporary lingers.
template <typename T, typename Result>
T as(const Result& result) {
  T value{};
  [[maybe_unused]] const auto error = result.get(value);
  return value;
}

}  // namespace velmora::detail
