#include "safari-relay/ReplyText.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/envelope/JsonWriter.h"
#include "VelmoraWire/envelope/SafariMessage.h"

namespace velmora::ReplyText {
namespace {

// Members sorted by name, as the JSON writer writes an object.
constexpr std::string_view framesOpening = R"({"frames":[)";
constexpr std::string_view profileMember = R"(,"profileId":)";
static_assert(framesOpening.substr(2, SafariMessage::Key::frames.size()) == SafariMessage::Key::frames &&
              profileMember.substr(2, SafariMessage::Key::profileID.size()) == SafariMessage::Key::profileID);

// Appends envelope `index` as the writer writes it back; false (and nothing
// appended) when it is not a JSON object or array. Most envelopes are in
// the writer's form already (the application writes them with a writer
// like ours) and are copied as they are.
bool appendEnvelope(const GatheredEnvelopes& envelopes, std::size_t index, Bytes& text) {
  const std::string_view bytes = envelopes[index];
  const bool container = !bytes.empty() && (bytes.front() == '{' || bytes.front() == '[');
  if (container && envelopes.isWrittenForm(index)) {
    text += bytes;
    return true;
  }
  const auto parsed = readJson(Bytes(bytes));
  if (!parsed || (!parsed->is_object() && !parsed->is_array())) return false;
  appendWritten(*parsed, text);
  return true;
}

}  // namespace

Bytes write(const GatheredEnvelopes& envelopes, const std::optional<std::string>& profileID, std::size_t maxSize,
            std::size_t spare) {
  Bytes closing;
  Bytes ending = "]";
  if (profileID) {
    ending += profileMember;
    appendWritten(nlohmann::json(*profileID), ending);
  }
  ending += "}";

  std::size_t estimate = framesOpening.size() + ending.size();
  for (std::size_t i = 0; i < envelopes.size(); ++i) estimate += envelopes[i].size() + 1;
  Bytes text;
  text.reserve(std::min(estimate, maxSize) + spare);
  text = framesOpening;

  // The closing envelope is written first, so that room is kept for it.
  const std::size_t count = envelopes.size();
  if (count > 0 && !appendEnvelope(envelopes, count - 1, closing)) closing.clear();
  const std::size_t kept = closing.empty() ? 0 : closing.size() + 1;  // with its comma
  bool first = true;
  const auto fits = [&](std::size_t reserved) {
    return text.size() <= maxSize && ending.size() + reserved <= maxSize - text.size();
  };
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t mark = text.size();
    if (!first) text += ',';
    if (!appendEnvelope(envelopes, i, text) || !fits(kept)) {
      text.resize(mark);
      continue;
    }
    first = false;
  }
  if (!closing.empty()) {
    const std::size_t mark = text.size();
    if (!first) text += ',';
    text += closing;
    if (!fits(0)) text.resize(mark);
  }
  text += ending;
  return text;
}

}  // namespace velmora::ReplyText
