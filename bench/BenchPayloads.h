#pragma once

#include <cstddef>

#include "VelmoraWire/Bytes.h"

namespace velmora::bench {

// A session.hello of about 200 bytes, as an extension sends it first.
Bytes helloEnvelope();

// A grab.batch envelope of at least `size` bytes: nested objects, escaped
// characters and non-ASCII text in every item.
Bytes batchEnvelope(std::size_t size);

}  // namespace velmora::bench
