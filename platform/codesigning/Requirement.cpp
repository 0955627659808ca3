#include <algorithm>

#include "platform/codesigning/CodeSigning.h"

namespace velmora::platform::CodeSigning {
namespace {

std::string inQuotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

std::expected<void, Failure> evaluate(const Requirement& requirement, std::string_view identifier,
                                      std::string_view team) {
  if (std::find(requirement.identifiers.begin(), requirement.identifiers.end(), identifier) ==
      requirement.identifiers.end()) {
    return std::unexpected(Failure{Failure::Kind::identifierNotAllowed, inQuotes(identifier)});
  }
  if (requirement.team && *requirement.team != team) {
    return std::unexpected(
        Failure{Failure::Kind::wrongTeam, inQuotes(team) + ", required " + inQuotes(*requirement.team)});
  }
  return {};
}

}  // namespace velmora::platform::CodeSigning
