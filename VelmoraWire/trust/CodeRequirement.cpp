#include "VelmoraWire/trust/CodeRequirement.h"

#include <utf8proc.h>

#include "VelmoraWire/socket/Branding.h"

namespace velmora::CodeRequirement {
namespace {

constexpr std::string_view identifierPrefix = "identifier \"";
constexpr std::string_view alternative = " or ";
// "anchor apple generic": the chain ends in the platform's code-signing
// trust store; leaf[subject.OU]: the leaf certificate's organisational unit.
constexpr std::string_view anchorAndTeam = " and anchor apple generic and certificate leaf[subject.OU] = ";

bool isLetterMarkOrDigit(utf8proc_int32_t codePoint) {
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Reads the requirement language front to back; every step consumes exactly
// the bytes it expects or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool take(std::string_view expected) {
    if (!text_.substr(position_).starts_with(expected)) return false;
    position_ += expected.size();
    return true;
  }

  // The text up to the next double quote, which is consumed too.
  std::optional<std::string_view> untilQuote() {
    const auto quote = text_.find('"', position_);
    if (quote == std::string_view::npos) return std::nullopt;
    const auto value = text_.substr(position_, quote - position_);
    position_ = quote + 1;
    return value;
  }

  bool atEnd() const { return position_ == text_.size(); }

  std::unexpected<std::string> refuse() const {
    return std::unexpected("not a requirement this verifier understands (stopped at byte " + std::to_string(position_) +
                           ")");
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty()) return false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(identifier.data());
  auto remaining = static_cast<utf8proc_ssize_t>(identifier.size());
  while (remaining > 0) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes, remaining, &codePoint);
    if (length <= 0) return false;  // not UTF-8
    if (codePoint != '-' && codePoint != '.' && codePoint != '_' && !isLetterMarkOrDigit(codePoint)) return false;
    bytes += length;
    remaining -= length;
  }
  return true;
}

std::optional<std::string> text(const std::optional<std::string>& teamID, const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return std::nullopt;
  std::string requirement = "(";
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (!isValidIdentifier(identifiers[i])) return std::nullopt;
    if (i > 0) requirement += alternative;
    requirement += identifierPrefix;
    requirement += identifiers[i];
    requirement += '"';
  }
  requirement += ')';
  if (!teamID) return requirement;
  if (!Branding::isValidTeamID(*teamID)) return std::nullopt;
  requirement += anchorAndTeam;
  requirement += '"';
  requirement += *teamID;
  requirement += '"';
  return requirement;
}

std::expected<platform::CodeSigning::Requirement, std::string> create(std::string_view requirementText) {
  Reader reader(requirementText);
  platform::CodeSigning::Requirement requirement;
  if (!reader.take("(")) return reader.refuse();
  do {
    if (!reader.take(identifierPrefix)) return reader.refuse();
    const auto identifier = reader.untilQuote();
    if (!identifier || !isValidIdentifier(*identifier)) return reader.refuse();
    requirement.identifiers.emplace_back(*identifier);
  } while (reader.take(alternative));
  if (!reader.take(")")) return reader.refuse();
  if (reader.atEnd()) return requirement;
  if (!reader.take(anchorAndTeam) || !reader.take("\"")) return reader.refuse();
  const auto team = reader.untilQuote();
  if (!team || !Branding::isValidTeamID(*team) || !reader.atEnd()) return reader.refuse();
  requirement.team = std::string(*team);
  return requirement;
}

}  // namespace velmora::CodeRequirement
