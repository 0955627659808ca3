// Runs every file of the public JSON parsing test suite through the envelope
// validator: n_ files are not JSON, y_ files are, i_ files are up to the
// parser (our choices are recorded below).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "VelmoraWire/envelope/Envelope.h"
#include "platform/testing/Files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Whether the validator accepts each implementation-defined text as the value
// of an unknown member of a valid envelope.
const std::map<std::string, bool, std::less<>> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},   // underflows to 0
    {"i_number_huge_exp.json", false},             // overflows a double
    {"i_number_neg_int_huge_exp.json", false},     // overflows a double
    {"i_number_pos_double_huge_exp.json", false},  // overflows a double
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},          // read as a double
    {"i_number_too_big_pos_int.json", true},          // read as a double
    {"i_number_very_big_negative_int.json", true},    // read as a double
    {"i_object_key_lone_2nd_surrogate.json", false},  // lone surrogates are not text
    {"i_string_1st_surrogate_but_2nd_missing.json", false},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", false},
    {"i_string_UTF-16LE_with_BOM.json", false},  // only UTF-8 is read
    {"i_string_UTF-8_invalid_sequence.json", false},
    {"i_string_UTF8_surrogate_U+D800.json", false},
    {"i_string_incomplete_surrogate_and_escape_valid.json", false},
    {"i_string_incomplete_surrogate_pair.json", false},
    {"i_string_incomplete_surrogates_escape_valid.json", false},
    {"i_string_invalid_lonely_surrogate.json", false},
    {"i_string_invalid_surrogate.json", false},
    {"i_string_invalid_utf-8.json", false},
    {"i_string_inverted_surrogates_U+1D11E.json", false},
    {"i_string_iso_latin_1.json", false},
    {"i_string_lone_second_surrogate.json", false},
    {"i_string_lone_utf8_continuation_byte.json", false},
    {"i_string_not_in_unicode_range.json", false},
    {"i_string_overlong_sequence_2_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes.json", false},
    {"i_string_overlong_sequence_6_bytes_null.json", false},
    {"i_string_truncated-utf-8.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},        // within the depth limit
    {"i_structure_UTF-8_BOM_empty_object.json", false},  // a byte-order mark is not JSON text
};

bool topLevelIsObject(const Bytes& json) {
  const auto first = json.find_first_not_of(" \t\r\n");
  return first != Bytes::npos && json[first] == '{';
}

Bytes asMemberValue(const Bytes& json) {
  return paddedBytes(R"({"v":1,"id":"a","kind":"a.b","body":{},"x":)" + json + "}");
}

// True when the JSON stage accepted the payload (any later rejection is about a member).
bool passesJsonStage(const Bytes& payload) {
  const auto result = Envelope::validate(payload);
  return result.has_value() || result.error().message != Envelope::notAnObjectMessage;
}

TEST(JsonConformanceTest, EveryFileOfTheSuite) {
  const fs::path directory = VELMORA_JSON_TEST_SUITE_DIR;
  ASSERT_TRUE(fs::is_directory(directory)) << "missing test data: " << directory;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Bytes payload = paddedBytes(testing::readFile(entry.path()));
    ++files;
    // The scan that checks large payloads answers as the parser does.
    EXPECT_EQ(Envelope::validateByScan(payload), Envelope::validate(payload)) << "scanned";
    const Bytes member = asMemberValue(payload);
    EXPECT_EQ(Envelope::validateByScan(member), Envelope::validate(member)) << "scanned as a member";
    if (name.starts_with("n_")) {
      EXPECT_FALSE(passesJsonStage(payload));
    } else if (name.starts_with("y_")) {
      EXPECT_EQ(passesJsonStage(payload), topLevelIsObject(payload));
    } else if (name.starts_with("i_")) {
      const auto expected = kImplementationDefined.find(name);
      ASSERT_NE(expected, kImplementationDefined.end()) << "record the behaviour for this case";
      EXPECT_EQ(passesJsonStage(payload), expected->second && topLevelIsObject(payload));
      EXPECT_EQ(Envelope::validate(asMemberValue(payload)).has_value(), expected->second);
    }
  }
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace velmora
