#include "VelmoraWire/envelope/ThreadParser.h"

#include <new>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/WideNumbers.h"

namespace velmora::detail {
namespace {

static_assert(payloadPadding >= simdjson::SIMDJSON_PADDING);
// The parser refuses documents nested deeper than maxJsonDepth by itself.
static_assert(maxJsonDepth == simdjson::DEFAULT_MAX_DEPTH);

// A parser keeps the buffers of the largest document it has read (about
// 13 bytes per input byte). Refilling them costs far more than parsing (a
// 64 MiB document: 40 ms with warm buffers, 600 ms with fresh ones), so a
// thread keeps large buffers while large documents keep coming and starts
// from a fresh parser when a small document follows a large one.
constexpr std::size_t retainedParserCapacity = 8 * 1024 * 1024;

thread_local simdjson::dom::parser parser;
// A copy of a document whose wide integers were rewritten as doubles.
thread_local Bytes widened;

simdjson::dom::parser& threadParser(std::size_t nextDocumentSize) {
  if (parser.capacity() > retainedParserCapacity && nextDocumentSize <= retainedParserCapacity) {
    parser = simdjson::dom::parser();
  }
  return parser;
}

simdjson::simdjson_result<simdjson::dom::element> parseOnce(std::string_view json, bool padded) {
  auto parsed = threadParser(json.size()).parse(json.data(), json.size(), !padded);
  if (parsed.error() != simdjson::NUMBER_ERROR) return parsed;
  auto rewritten = widenNumbers(json);
  if (!rewritten) return parsed;
  widened = std::move(*rewritten);
  return threadParser(widened.size()).parse(widened);
}

// With `padded`, payloadPadding bytes after `json` may be read, and the
// parser reads `json` where it lies instead of copying it first.
simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view json, bool padded) {
  // A UTF-8 byte-order mark is not JSON text.
  if (json.starts_with("\xEF\xBB\xBF")) return simdjson::UTF8_ERROR;
  try {
    auto parsed = parseOnce(json, padded);
    if (parsed.error() != simdjson::MEMALLOC) return parsed;
  } catch (const std::bad_alloc&) {
    // Thrown by the slow path, where a caller lets allocations fail.
  }
  // Whatever the parser did get goes back at once.
  releaseThreadParser();
  return simdjson::MEMALLOC;
}

}  // namespace

simdjson::simdjson_result<simdjson::dom::element> parseOnThisThread(const Bytes& json) {
  return parse(json, json.capacity() - json.size() >= simdjson::SIMDJSON_PADDING);
}

simdjson::simdjson_result<simdjson::dom::element> parseOnThisThread(PaddedView json) {
  return parse(json.bytes(), true);
}

std::size_t threadParserCapacity() {
  return parser.capacity();
}

void releaseThreadParser() {
  parser = simdjson::dom::parser();
  widened = Bytes();
}

}  // namespace velmora::detail
