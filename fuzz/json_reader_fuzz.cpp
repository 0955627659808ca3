// The JSON reader against the conforming slow path it falls back on: both
// accept the same texts, read the same values, and what the reader returns
// can be written and read back unchanged. A text said to be in the writer's
// form is exactly what the writer writes for it. The scan that checks
// large texts without a tree accepts exactly what the reader accepts.
#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonScan.h"
#include "VelmoraWire/envelope/JsonWriter.h"
#include "VelmoraWire/envelope/WideNumbers.h"
#include "fuzz/Invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const Bytes text = paddedBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto value = readJson(text);
  fuzz::require(JsonScan::check(text) == value.has_value(), "the scan accepts what the reader accepts");

  // The slow path skips a byte-order mark the reader refuses; it decides
  // everything else alike.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    const auto widened = widenNumbers(text);
    fuzz::require(value.has_value() == widened.has_value(), "the reader and the slow path accept the same texts");
    if (widened) {
      const auto fromWidened = readJson(*widened);
      fuzz::require(fromWidened.has_value(), "the slow path's output reads");
      fuzz::require(*fromWidened == *value, "the slow path's output reads as the same value");
    }
  }
  const bool writtenForm = isWrittenForm(PaddedView::inBuffer(text));
  fuzz::require(!writtenForm || value.has_value(), "a text in the written form reads");
  if (!value) return 0;
  const std::size_t length = writtenLength(*value);
  fuzz::require(JsonScan::readWithin(text, length) == value, "read within its written length, a text reads as whole");
  fuzz::require(length == 0 || !JsonScan::readWithin(text, length - 1), "read within less, a text reads as nothing");
  if (writtenForm) {
    fuzz::require(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) == text,
                  "a text in the written form is what the writer writes");
  }

  Bytes written;
  try {
    written = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    fuzz::require(false, "what the reader returns can be written");
  }
  const auto again = readJson(paddedBytes(written));
  fuzz::require(again.has_value() && *again == *value, "a value read back after writing is the same");
  return 0;
}
