#pragma once

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The benchmark programs' command lines: options that each take one value
// (`--name VALUE`), any of them given any number of times.
namespace velmora::bench {

// Takes an option's value; false when the value is not one it accepts.
using OptionValue = std::function<bool(std::string_view)>;

// Hands each option's value to its reader, in order; false when an option
// is unknown, lacks its value or its reader refuses the value.
inline bool readOptions(int argc, char** argv, const std::map<std::string_view, OptionValue>& readers) {
  for (int i = 1; i < argc; ++i) {
    const auto reader = readers.find(argv[i]);
    if (reader == readers.end() || i + 1 >= argc || !reader->second(argv[++i])) return false;
  }
  return true;
}

// The whole number `text` starts with, raised to `least`.
inline int atLeast(std::string_view text, int least) {
  return std::max(least, std::atoi(std::string(text).c_str()));
}

}  // namespace velmora::bench
