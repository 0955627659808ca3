#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::platform {

// The command-line reading the project's programs share. Each program keeps
// its own words for its own mistakes (an unknown option, a value it does not
// take); what they all say alike is said here.

// A handler's answer: nothing, or the problem with the command line in one
// line, without the program's name.
using OptionResult = std::expected<void, std::string>;

// One option a program takes.
struct Option {
  std::string_view name;  // as written: "--socket", "-h"
  bool takesValue = false;
  // Called as the option is met, with its value ("" for an option without one).
  std::function<OptionResult(std::string_view value)> take;
  // The arguments after this one are not read (-h in a program that answers
  // it whatever follows).
  bool endsCommandLine = false;
};

// An option without a value that sets `flag`.
inline Option flagOption(std::string_view name, bool& flag) {
  return {name, false, [&flag](std::string_view) -> OptionResult {
            flag = true;
            return {};
          }};
}

// An option whose value is kept in `into` (a std::string, or a
// std::optional<std::string>); given again, the last value counts.
template <typename Text>
Option valueOption(std::string_view name, Text& into) {
  return {name, true, [&into](std::string_view value) -> OptionResult {
            into = std::string(value);
            return {};
          }};
}

// Called with every argument that is not one of the options: an operand, or
// a mistake the program names in its own words.
using OperandHandler = std::function<OptionResult(std::string_view argument)>;

// Reads `arguments` (without the program's name) left to right: an option
// takes the argument after it as its value when it has one ("NAME needs a
// value" when none follows), whatever that argument looks like. Stops at the
// first problem, which it returns.
[[nodiscard]] OptionResult parseOptions(std::span<const char* const> arguments, std::span<const Option> options,
                                        const OperandHandler& operand);

}  // namespace velmora::platform
