#pragma once

#include <cstddef>

#include "VelmoraWire/framing/Bytes.h"

namespace velmora::bench {

// A session.hello of about 200 bytes, as an extension sends it first.
Bytes helloEnvelope();

// A grab.batch envelope of at least `size` bytes: the same small item over
// and over, with nested objects, escaped characters and non-ASCII text.
Bytes batchEnvelope(std::size_t size);

// A grab.batch envelope of at most `maxSize` bytes (about 420 bytes an
// item) as a page full of media gives it: percent-escaped URLs; titles in
// Greek, Cyrillic, Japanese, Polish and Danish with emoji, escaped quotes,
// \n, \t, \u00a0 and \u escapes; integers up to 2^53-1, decimals,
// exponents, negatives, booleans and nulls. The same bytes on every run.
Bytes realisticBatchEnvelope(std::size_t maxSize);

}  // namespace velmora::bench
