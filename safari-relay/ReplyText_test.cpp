#include "safari-relay/ReplyText.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VelmoraWire/envelope/Envelope.h"
#include "VelmoraWire/envelope/JsonReader.h"

namespace velmora {
namespace {

using nlohmann::json;

GatheredEnvelopes listOf(const std::vector<Bytes>& envelopes, const std::optional<Bytes>& closing = std::nullopt) {
  GatheredEnvelopes list(1 << 20, 1 << 26);
  for (const Bytes& envelope : envelopes) list.add(envelope, *Envelope::validate(envelope));
  if (closing) list.close(*closing);
  return list;
}

// The reply as a value, written the way the relay wrote it when it held one.
Bytes dumped(const std::vector<Bytes>& envelopes, const std::optional<std::string>& profileID) {
  json reply = {{"frames", json::array()}};
  for (const Bytes& envelope : envelopes) reply["frames"].push_back(*readJson(envelope));
  if (profileID) reply["profileId"] = *profileID;
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

const Bytes timeoutEnvelope =
    R"({"body":{},"err":{"code":"timeout","message":"no reply within 10 s"},"id":"s-0-1","re":"o-1","kind":"grab.offer","v":1})";

TEST(ReplyTextTest, WritesEachEnvelopeAsTheJsonWriterWritesItBack) {
  const struct {
    std::string_view name;
    std::vector<Bytes> envelopes;
    std::optional<std::string> profileID;
  } kCases[] = {
      {"nothing", {}, std::nullopt},
      {"written as they came", {R"({"body":{},"id":"a-1","kind":"session.welcome","re":"h-1","v":1})"}, "E621E1F8"},
      {"members out of order, blanks, escapes and numbers written back",
       {R"({ "v":1, "kind":"grab.batch", "id":"b-\u0041\/", "body":{"n":[1E14,-0.5,1e300,18446744073709551615,-0],"t":"\u00e9\u001F\n"} })",
        R"({"v":1,"id":"b-2","kind":"grab.batch","body":{"x":1,"x":2}})"},
       std::nullopt},
      {"a profile that needs escaping", {}, std::string("p\"\\\x01")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyText::write(listOf(c.envelopes), c.profileID, 1 << 20, 0), dumped(c.envelopes, c.profileID));
  }
}

TEST(ReplyTextTest, LeavesOutWhatPassesTheLimitButKeepsRoomForTheClosingEnvelope) {
  const Bytes small = R"({"body":{},"id":"n-0000001","kind":"grab.progress","v":1})";
  std::vector<Bytes> noise(100, small);
  const Bytes all = dumped(
      [&] {
        auto everything = noise;
        everything.push_back(timeoutEnvelope);
        return everything;
      }(),
      "P");
  // Room for the closing envelope and 10 of the 100 small ones, and a bit.
  const std::size_t limit = dumped({timeoutEnvelope}, "P").size() + 10 * (small.size() + 1) + small.size() / 2;
  const Bytes text = ReplyText::write(listOf(noise, timeoutEnvelope), "P", limit, 0);
  EXPECT_LE(text.size(), limit);
  const json reply = json::parse(text);
  ASSERT_EQ(reply["frames"].size(), 11u);
  EXPECT_EQ(reply["frames"].back()["err"]["code"], "timeout");
  EXPECT_EQ(reply["profileId"], "P");
  // Nothing is left out when everything fits.
  EXPECT_EQ(ReplyText::write(listOf(noise, timeoutEnvelope), "P", all.size(), 0), all);
  // Room to spare behind the text is reserved, not written.
  EXPECT_GE(ReplyText::write(listOf(noise, timeoutEnvelope), "P", all.size(), 64).capacity(), all.size() + 64);
}

}  // namespace
}  // namespace velmora
