#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// JSON checked where it lies, for documents too large to parse into a tree:
// the fast parser keeps about 13 bytes per byte of its largest document,
// while a scan keeps nothing but the stack of open containers (at most
// maxJsonDepth bytes). It accepts exactly the documents readJson and
// Envelope::validate accept: JSON text in valid UTF-8 without a byte-order
// mark, nested no deeper than maxJsonDepth, every number finite as a double
// (integers beyond 64 bits included). Pure functions, safe on any thread.
namespace JsonScan {

// A member of the top-level object as it stands in the text: its name as a
// string token (quotes and escapes included) and the text of its value.
struct Member {
  std::string_view name;
  std::string_view value;
};

// True when `text` is one such JSON document. When it is an object, each of
// its members, in order and duplicates included, goes to `onMember` as it
// is scanned (so a document that turns out not to be JSON may have shown
// some). Allocates nothing but the stack of open containers.
bool check(std::string_view text, const std::function<void(const Member&)>& onMember = {});

// The first character of the value in `text` after any blank: '{', '[',
// '"', 't', 'f', 'n', '-' or a digit for JSON; 0 for an empty text.
char firstCharacter(std::string_view text);

// The text of a string token from a checked document (quotes included),
// escapes decoded.
std::string decodeString(std::string_view token);

// True when the string token `token` decodes to `name`; allocates only for
// a token with escapes.
bool nameIs(std::string_view token, std::string_view name);

// The nearest double to the number token `token` from a checked document,
// as the readers read it.
double numberValue(std::string_view token);

// The value readJson reads from `value`, a value inside a checked document,
// when its written form (compact, as JsonWriter writes it) takes at most
// `writtenLimit` bytes; nothing otherwise. Builds no more than fits that
// limit, however large the text: for a part of a document that is only
// wanted when it is small.
std::optional<nlohmann::json> readWithin(std::string_view value, std::size_t writtenLimit);

}  // namespace JsonScan
}  // namespace velmora
