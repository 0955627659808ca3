#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::Unicode {

// True when `text` is well-formed UTF-8: no overlong form, surrogate, code
// point past U+10FFFF or cut sequence. What the JSON writer takes as a
// string, and what the functions below require.
bool isWellFormed(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters) in
// `utf8`, counting stops once it passes `limit`, so the result is at most
// limit + 1. Input must be valid UTF-8.
std::size_t graphemeClusterCount(std::string_view utf8, std::size_t limit);

// `text` without Unicode white space and line breaks at either end (the
// separators Zs, Zl, Zp, tab, line feed through carriage return, and U+0085).
// Input must be valid UTF-8.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

}  // namespace velmora::Unicode
