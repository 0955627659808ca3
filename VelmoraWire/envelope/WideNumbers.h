#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora {

// JavaScript writes integers up to 1e21 without an exponent, and such
// integers outside the 64-bit range make the fast parser reject the whole
// document. This rewrites `json` so that every number becomes one the fast
// parser reads, with the same value as a double: integers in the 64-bit
// range are kept, all others become their shortest double form. Everything
// else is written back unchanged in meaning (member order and duplicate
// members included). Nothing when `json` is not JSON: invalid syntax or
// UTF-8, a raw NUL byte, a value nested deeper than maxJsonDepth, or a
// number that overflows a double.
std::optional<Bytes> widenNumbers(std::string_view json);

}  // namespace velmora
