#include "VelmoraWire/envelope/Envelope.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "VelmoraWire/envelope/JsonElement.h"
#include "VelmoraWire/envelope/ThreadParser.h"

namespace velmora {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// A valid envelope with `members` spliced in after "body" (later duplicates
// of a member are ignored by the validator, so put overrides first).
Bytes envelopeWith(std::string_view members) {
  return "{" + string(members) + (members.empty() ? "" : ",") + R"("v":1,"id":"r-1","kind":"grab.offer","body":{}})";
}

string repeat(std::string_view piece, int times) {
  string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

void PrintTo(const EnvelopeError& error, std::ostream* out) {
  *out << "{" << rawValue(error.code) << ", \"" << error.message << "\", id " << error.id.value_or("(none)")
       << ", kind " << error.kind.value_or("(none)") << "}";
}

namespace {

TEST(EnvelopeValidateTest, AcceptsAndReadsTheHeader) {
  const struct {
    std::string_view name;
    Bytes payload;
    EnvelopeHeader header;
  } kCases[] = {
      {"minimal", R"({"v":1,"id":"a","kind":"a.b","body":{}})", {1, "a", nullopt, "a.b"}},
      {"v as 1.0", R"({"v":1.0,"id":"a","kind":"a.b","body":{}})", {1, "a", nullopt, "a.b"}},
      {"v as 1e0", R"({"v":1e0,"id":"a","kind":"a.b","body":{}})", {1, "a", nullopt, "a.b"}},
      {"v without upper bound", R"({"v":2,"id":"a","kind":"a.b","body":{}})", {2, "a", nullopt, "a.b"}},
      {"v just under 1e15",
       R"({"v":999999999999999,"id":"a","kind":"a.b","body":{}})",
       {999999999999999, "a", nullopt, "a.b"}},
      {"re null", R"({"v":1,"id":"a","re":null,"kind":"a.b","body":{}})", {1, "a", nullopt, "a.b"}},
      {"re string",
       R"({"v":1,"id":"a","re":"q-7","kind":"a_1.b_2.c","body":{"x":[1,{}]}})",
       {1, "a", "q-7", "a_1.b_2.c"}},
      {"chunk null",
       R"({"chunk":null,"v":1,"id":"a","kind":"grab.batch.ack","body":{}})",
       {1, "a", nullopt, "grab.batch.ack"}},
      {"chunk with empty ref",
       R"({"chunk":{"seq":0,"total":1,"ref":""},"v":1,"id":"a","kind":"a.b","body":{}})",
       {1, "a", nullopt, "a.b"}},
      {"last chunk",
       R"({"chunk":{"seq":2.0,"total":3,"ref":"r"},"v":1,"id":"a","kind":"a.b","body":{}})",
       {1, "a", nullopt, "a.b"}},
      {"err without message",
       R"({"err":{"code":"anything"},"v":1,"id":"a","kind":"a.b","body":{}})",
       {1, "a", nullopt, "a.b"}},
      {"err null", R"({"err":null,"v":1,"id":"a","kind":"a.b","body":{}})", {1, "a", nullopt, "a.b"}},
      {"err next to a non-empty body",
       R"({"err":{"code":"x","message":"m"},"v":1,"id":"a","kind":"a.b","body":{"k":1}})",
       {1, "a", nullopt, "a.b"}},
      {"unknown members of any type",
       R"({"x":[1e300,-0],"v":1,"id":"a","kind":"a.b","body":{},"y":null})",
       {1, "a", nullopt, "a.b"}},
      {"id of 128 characters",
       R"({"v":1,"id":")" + repeat("x", 128) + R"(","kind":"a.b","body":{}})",
       {1, repeat("x", 128), nullopt, "a.b"}},
      {"id of 128 accented characters",
       R"({"v":1,"id":")" + repeat("e\u0301", 128) + R"(","kind":"a.b","body":{}})",
       {1, repeat("e\u0301", 128), nullopt, "a.b"}},
      {"id of 128 CR LF pairs",
       R"({"v":1,"id":")" + repeat("\\r\\n", 128) + R"(","kind":"a.b","body":{}})",
       {1, repeat("\r\n", 128), nullopt, "a.b"}},
      {"64-byte kind",
       R"({"v":1,"id":"a","kind":"a.)" + repeat("b", 62) + R"(","body":{}})",
       {1, "a", nullopt, "a." + repeat("b", 62)}},
      {"integer beyond 64 bits in the body",
       R"({"v":1,"id":"a","kind":"a.b","body":{"n":123456789012345678901234567890,"m":-18446744073709551617}})",
       {1, "a", nullopt, "a.b"}},
      {"first of duplicate members wins",
       R"({"v":1,"v":0,"id":"a","id":"","kind":"a.b","body":{}})",
       {1, "a", nullopt, "a.b"}},
      {"first of every duplicated header member wins",
       R"({"re":"q","re":5,"chunk":null,"chunk":1,"err":null,"err":2,"kind":"a.b","kind":"B",)"
       R"("body":{},"body":[],"v":1,"id":"a"})",
       {1, "a", "q", "a.b"}},
      {"duplicates with a wide number",
       R"({"v":1,"v":0,"id":"a","kind":"a.b","body":{"n":1e19,"m":18446744073709551616}})",
       {1, "a", nullopt, "a.b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = Envelope::validate(c.payload);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.header);
    EXPECT_EQ(Envelope::validateByScan(c.payload), result) << "scanned";
  }
}

TEST(EnvelopeValidateTest, RejectsWithTheFirstBrokenRule) {
  const string id129 = repeat("x", 129);
  const struct {
    std::string_view name;
    Bytes payload;
    std::string_view message;
    optional<string> id;
    optional<string> kind;
  } kCases[] = {
      {"empty object", "{}", Envelope::badVersionMessage, nullopt, nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + envelopeWith(""), Envelope::notAnObjectMessage, nullopt, nullopt},
      {"top-level array", "[]", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"bare string", R"("x")", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"bare number", "1", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"empty payload", "", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"invalid JSON", "{\"v\":", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"trailing garbage", envelopeWith("") + "x", Envelope::notAnObjectMessage, nullopt, nullopt},
      {"NUL after a number", Bytes("{\"v\":1\0}", 8), Envelope::notAnObjectMessage, nullopt, nullopt},
      {"NUL after a wide number", Bytes("{\"v\":18446744073709551616\0}", 28), Envelope::notAnObjectMessage, nullopt,
       nullopt},
      {"double overflow", R"({"v":1,"id":"a","kind":"a.b","body":{"n":1e400}})", Envelope::notAnObjectMessage, nullopt,
       nullopt},
      {"invalid UTF-8", "{\"v\":1,\"id\":\"\xC3\x28\",\"kind\":\"a.b\",\"body\":{}}", Envelope::notAnObjectMessage,
       nullopt, nullopt},
      {"v zero keeps id and kind", envelopeWith(R"("v":0)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v negative", envelopeWith(R"("v":-3)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v fractional", envelopeWith(R"("v":1.5)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v true", envelopeWith(R"("v":true)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v string", envelopeWith(R"("v":"1")"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v null", envelopeWith(R"("v":null)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v 1e15", envelopeWith(R"("v":1e15)"), Envelope::badVersionMessage, "r-1", "grab.offer"},
      {"v beyond 64 bits", envelopeWith(R"("v":18446744073709551616)"), Envelope::badVersionMessage, "r-1",
       "grab.offer"},
      {"v and kind both wrong", R"({"v":0,"id":"a","kind":"Bad","body":{}})", Envelope::badVersionMessage, "a", "Bad"},
      {"id missing", R"({"v":1,"kind":"a.b","body":{}})", Envelope::badIDMessage, nullopt, "a.b"},
      {"id empty", R"({"v":1,"id":"","kind":"a.b","body":{}})", Envelope::badIDMessage, nullopt, "a.b"},
      {"id number", R"({"v":1,"id":7,"kind":"a.b","body":{}})", Envelope::badIDMessage, nullopt, "a.b"},
      {"id of 129 characters", R"({"v":1,"id":")" + id129 + R"(","kind":"a.b","body":{}})", Envelope::badIDMessage,
       nullopt, "a.b"},
      {"kind missing", R"({"v":1,"id":"a","body":{}})", Envelope::badKindMessage, "a", nullopt},
      {"kind number", R"({"v":1,"id":"a","kind":5,"body":{}})", Envelope::badKindMessage, "a", nullopt},
      {"kind one word", R"({"v":1,"id":"a","kind":"session","body":{}})", Envelope::badKindMessage, "a", "session"},
      {"65-byte kind", R"({"v":1,"id":"a","kind":"a.)" + repeat("b", 63) + R"(","body":{}})", Envelope::badKindMessage,
       "a", "a." + repeat("b", 63)},
      {"body missing", R"({"v":1,"id":"a","kind":"a.b"})", Envelope::badBodyMessage, "a", "a.b"},
      {"body null", R"({"v":1,"id":"a","kind":"a.b","body":null})", Envelope::badBodyMessage, "a", "a.b"},
      {"body array", R"({"v":1,"id":"a","kind":"a.b","body":[]})", Envelope::badBodyMessage, "a", "a.b"},
      {"body string", R"({"v":1,"id":"a","kind":"a.b","body":"x"})", Envelope::badBodyMessage, "a", "a.b"},
      {"err without body", R"({"v":1,"id":"a","kind":"a.b","err":{"code":"x"}})", Envelope::badBodyMessage, "a", "a.b"},
      {"re empty", envelopeWith(R"("re":"")"), Envelope::badReMessage, "r-1", "grab.offer"},
      {"re number", envelopeWith(R"("re":5)"), Envelope::badReMessage, "r-1", "grab.offer"},
      {"re of 129 characters", envelopeWith(R"("re":")" + id129 + "\""), Envelope::badReMessage, "r-1", "grab.offer"},
      {"chunk seq equals total", envelopeWith(R"("chunk":{"seq":1,"total":1,"ref":"r"})"), Envelope::badChunkMessage,
       "r-1", "grab.offer"},
      {"chunk negative seq", envelopeWith(R"("chunk":{"seq":-1,"total":1,"ref":"r"})"), Envelope::badChunkMessage,
       "r-1", "grab.offer"},
      {"chunk total zero", envelopeWith(R"("chunk":{"seq":0,"total":0,"ref":"r"})"), Envelope::badChunkMessage, "r-1",
       "grab.offer"},
      {"chunk ref missing", envelopeWith(R"("chunk":{"seq":0,"total":1})"), Envelope::badChunkMessage, "r-1",
       "grab.offer"},
      {"chunk ref number", envelopeWith(R"("chunk":{"seq":0,"total":1,"ref":1})"), Envelope::badChunkMessage, "r-1",
       "grab.offer"},
      {"chunk fractional seq", envelopeWith(R"("chunk":{"seq":0.5,"total":1,"ref":"r"})"), Envelope::badChunkMessage,
       "r-1", "grab.offer"},
      {"chunk not an object", envelopeWith(R"("chunk":[0,1,"r"])"), Envelope::badChunkMessage, "r-1", "grab.offer"},
      {"err without code", envelopeWith(R"("err":{"message":"x"})"), Envelope::badErrMessage, "r-1", "grab.offer"},
      {"err code number", envelopeWith(R"("err":{"code":3})"), Envelope::badErrMessage, "r-1", "grab.offer"},
      {"err string", envelopeWith(R"("err":"x")"), Envelope::badErrMessage, "r-1", "grab.offer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = Envelope::validate(c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (EnvelopeError{ErrorCode::badEnvelope, string(c.message), c.id, c.kind}));
    EXPECT_EQ(Envelope::validateByScan(c.payload), result) << "scanned";
  }
}

TEST(EnvelopeValidateTest, IDMessageSpellsTheLimitWithAnEnDash) {
  EXPECT_EQ(Envelope::badIDMessage,
            "id must be a 1\xE2\x80\x93"
            "128 character string");
}

TEST(EnvelopeValidateTest, DeepNestingIsRejectedNotCrashed) {
  const Bytes deep = R"({"v":1,"id":"a","kind":"a.b","body":{"x":)" + repeat("[", 100000) + repeat("]", 100000) + "}}";
  EXPECT_EQ(Envelope::validate(deep).error().message, Envelope::notAnObjectMessage);
  const Bytes deepWide = R"({"v":1,"id":"a","kind":"a.b","body":{"n":18446744073709551616,"x":)" + repeat("[", 5000) +
                         repeat("]", 5000) + "}}";
  EXPECT_EQ(Envelope::validate(deepWide).error().message, Envelope::notAnObjectMessage);
}

TEST(EnvelopeValidateTest, LargeThenSmallDocumentsOnOneThread) {
  string items;
  for (int i = 0; i < 400000; ++i) items += R"({"u":"https://x/)" + std::to_string(i) + R"("},)";
  items.pop_back();
  const Bytes large = R"({"v":1,"id":"big","kind":"grab.batch","body":{"items":[)" + items + "]}}";
  ASSERT_GT(large.size(), 8u * 1024 * 1024);
  // Read into the parser's tree, as a reader of its members does.
  ASSERT_TRUE(parseJson(large).has_value());
  EXPECT_GE(detail::threadParserCapacity(), large.size());
  EXPECT_EQ(Envelope::validate(envelopeWith(""))->id, "r-1");
  // The parser's buffers, about 13 bytes a byte of document, went with it.
  EXPECT_LT(detail::threadParserCapacity(), 1024u * 1024);
  // Validating it scans it where it lies: the parser stays small.
  EXPECT_EQ(Envelope::validate(large)->id, "big");
  EXPECT_LT(detail::threadParserCapacity(), 1024u * 1024);
}

// Payloads just over the parsed size are scanned, and answer the same.
TEST(EnvelopeValidateTest, PayloadsOverTheParsedSizeAreScannedToTheSameAnswer) {
  const auto padded = [](std::string_view members, std::size_t size) {
    Bytes payload = "{" + string(members) + R"(,"pad":")";
    payload.append(size - payload.size() - 2, 'p');
    payload += "\"}";
    return payload;
  };
  const struct {
    std::string_view name;
    std::string_view members;
  } kCases[] = {
      {"valid", R"("v":1,"id":"a","re":"q","kind":"a.b","body":{},"chunk":{"seq":0,"total":2,"ref":"r"})"},
      {"escaped names and values", R"("\u0076":1,"i\u0064":"\u00e9","kind":"a\u002eb","body":{})"},
      {"bad chunk", R"("v":1,"id":"a","kind":"a.b","body":{},"chunk":{"seq":2,"seq":0,"total":2,"ref":"r"})"},
      {"wide v", R"("v":18446744073709551616,"id":"a","kind":"a.b","body":{})"},
      {"overflowing number", R"("v":1,"id":"a","kind":"a.b","body":{"n":1.8e308})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t size : {Envelope::largestParsedPayload, Envelope::largestParsedPayload + 1}) {
      const Bytes payload = padded(c.members, size);
      ASSERT_EQ(payload.size(), size);
      EXPECT_EQ(Envelope::validate(payload), Envelope::validate(padded(c.members, 1000)));
    }
  }
}

TEST(EnvelopeValidateTest, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  std::atomic<int> accepted = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (Envelope::validate(envelopeWith("")) && !Envelope::isValidKind("a.B")) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 1600);
}

TEST(EnvelopeKindTest, FollowsThePattern) {
  const struct {
    std::string_view kind;
    bool valid;
  } kCases[] = {
      {"a.b", true},      {"a_1.b_2.c", true},       {"grab.batch.ack", true},
      {"session", false}, {"Session.hello", false},  {"session.", false},
      {".hello", false},  {"session..hello", false}, {"session.hello-x", false},
      {"1a.b", false},    {"a.1b", false},           {"", false},
      {"a.b\n", false},   {"a.b c", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Envelope::isValidKind(c.kind), c.valid);
  }
  EXPECT_TRUE(Envelope::isValidKind("a." + repeat("b", 62)));
  EXPECT_FALSE(Envelope::isValidKind("a." + repeat("b", 63)));
  // Long input is refused by length before the pattern engine sees it.
  EXPECT_FALSE(Envelope::isValidKind("a." + repeat("b", 1000000)));
}

TEST(EnvelopeKindTest, AgreesWithTheCompiledPatternOnEveryShortText) {
  const std::regex pattern(Envelope::kindPattern.begin(), Envelope::kindPattern.end());
  const std::string_view alphabet = "az09_.A-";
  string kind;
  int checked = 0;
  // Every text of up to 6 characters over an alphabet that covers each
  // class of the pattern and two characters outside it.
  const auto visit = [&](auto&& self, std::size_t length) -> void {
    if (!kind.empty()) {
      ASSERT_EQ(Envelope::isValidKind(kind), std::regex_search(kind, pattern)) << kind;
      ++checked;
    }
    if (length == 0) return;
    for (char c : alphabet) {
      kind.push_back(c);
      self(self, length - 1);
      kind.pop_back();
    }
  };
  visit(visit, 6);
  EXPECT_GT(checked, 299000);
}

TEST(EnvelopeMakeTest, WritesCompactSortedJson) {
  const nlohmann::json body = {{"zeta", {{"b", 2}, {"a", "x/y"}}}, {"alpha", {1, "caf\u00e9", nullptr, true}}};
  EXPECT_EQ(Envelope::make("s-1", nullopt, "grab.offer", body),
            R"({"body":{"alpha":[1,"café",null,true],"zeta":{"a":"x/y","b":2}},"id":"s-1","kind":"grab.offer","v":1})");
  EXPECT_EQ(Envelope::make("s-2", string(), "a.b", nlohmann::json::object()),
            R"({"body":{},"id":"s-2","kind":"a.b","re":"","v":1})");
  EXPECT_EQ(
      Envelope::make("s-3", "q\"1", "a.b", nlohmann::json::object(), Envelope::Err{ErrorCode::timeout, "line\nbreak"}),
      R"({"body":{},"err":{"code":"timeout","message":"line\nbreak"},"id":"s-3","kind":"a.b","re":"q\"1","v":1})");
}

TEST(EnvelopeMakeTest, ErrorReplyKeepsOnlyAValidKind) {
  EXPECT_EQ(
      Envelope::errorReply("b-1", nullopt, nullopt, ErrorCode::tooLarge, "frame exceeds 1048576 bytes"),
      R"({"body":{},"err":{"code":"too_large","message":"frame exceeds 1048576 bytes"},"id":"b-1","kind":"bridge.error","v":1})");
  EXPECT_EQ(
      Envelope::errorReply("b-2", "r-9", "bad kind", ErrorCode::badEnvelope, "m"),
      R"({"body":{},"err":{"code":"bad_envelope","message":"m"},"id":"b-2","kind":"bridge.error","re":"r-9","v":1})");
  EXPECT_EQ(Envelope::errorReply("b-3", "r-9", "grab.offer", ErrorCode::internal, "m"),
            R"({"body":{},"err":{"code":"internal","message":"m"},"id":"b-3","kind":"grab.offer","re":"r-9","v":1})");
  EXPECT_EQ(Envelope::errorReply("b-4", nullopt, repeat("a", 100000), ErrorCode::internal, "m"),
            R"({"body":{},"err":{"code":"internal","message":"m"},"id":"b-4","kind":"bridge.error","v":1})");
}

TEST(EnvelopeMakeTest, RejectionAnswersTheSendersRequest) {
  const auto rejected = Envelope::validate(envelopeWith(R"("v":0)"));
  ASSERT_FALSE(rejected.has_value());
  const auto& error = rejected.error();
  const Bytes reply = Envelope::errorReply("b-1", error);
  const auto header = Envelope::validate(paddedBytes(reply));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, (EnvelopeHeader{1, "b-1", "r-1", "grab.offer"}));
}

TEST(ErrorCodeTest, RoundTripsItsWireTexts) {
  const std::string_view texts[] = {"app_unavailable", "not_allowed", "bad_envelope",     "unknown_kind",
                                    "too_large",       "timeout",     "capture_disabled", "internal"};
  for (std::size_t i = 0; i < allErrorCodes.size(); ++i) {
    EXPECT_EQ(rawValue(allErrorCodes[i]), texts[i]);
    EXPECT_EQ(errorCode(texts[i]), allErrorCodes[i]);
  }
  EXPECT_EQ(errorCode("Too_large"), nullopt);
  EXPECT_EQ(errorCode(""), nullopt);
}

}  // namespace
}  // namespace velmora
