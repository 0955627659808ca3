#include "platform/system/OptionParser.h"

#include <algorithm>

namespace velmora::platform {

OptionResult parseOptions(std::span<const char* const> arguments, std::span<const Option> options,
                          const OperandHandler& operand) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    const auto option = std::ranges::find(options, argument, &Option::name);
    if (option == options.end()) {
      if (auto taken = operand(argument); !taken) return taken;
      continue;
    }
    std::string_view value;
    if (option->takesValue) {
      if (i + 1 == arguments.size()) return std::unexpected(std::string(argument) + " needs a value");
      value = arguments[++i];
    }
    if (auto taken = option->take(value); !taken) return taken;
    if (option->endsCommandLine) break;
  }
  return {};
}

}  // namespace velmora::platform
