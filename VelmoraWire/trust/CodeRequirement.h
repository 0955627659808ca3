#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesigning/CodeSigning.h"

// The code-signing requirement language as far as this system speaks it:
// one or more identifier clauses joined by "or" in parentheses, optionally
// followed by the anchor-and-team clause. `text` writes it and `create`
// reads it; `create` accepts exactly what `text` can write and refuses any
// other text, so no requirement can ask for more or less than the verifier
// checks. Pure functions; any thread may call.
namespace velmora::CodeRequirement {

// Not empty, and only letters, marks and digits in the Unicode sense plus
// "-", "." and "_": no quote, blank or other piece of the language's syntax
// can reach a requirement.
bool isValidIdentifier(std::string_view identifier);

// `(identifier "A" or identifier "B")`, followed, when `teamID` is given, by
// ` and anchor apple generic and certificate leaf[subject.OU] = "TEAM"`.
// Nothing without identifiers, for an invalid identifier, and for a team
// identifier that is not ten ASCII digits or upper-case letters.
std::optional<std::string> text(const std::optional<std::string>& teamID, const std::vector<std::string>& identifiers);

// The requirement `requirementText` states; fails, with the byte offset
// where reading stopped, for any text `text` would not have written.
[[nodiscard]] std::expected<platform::CodeSigning::Requirement, std::string> create(std::string_view requirementText);

}  // namespace velmora::CodeRequirement
