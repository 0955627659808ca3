// The code-requirement grammar both ways: any text it accepts is exactly the
// text written for the requirement it yields, and any text it writes reads
// back as the requirement it was written for.
#include <fuzzer/FuzzedDataProvider.h>

#include "VelmoraWire/trust/CodeRequirement.h"
#include "fuzz/Invariant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto requirement = CodeRequirement::create(text)) {
    const auto written = CodeRequirement::text(requirement->team, requirement->identifiers);
    fuzz::require(written && *written == text, "an accepted requirement is exactly what text() writes for it");
  }

  FuzzedDataProvider input(data, size);
  std::optional<std::string> team;
  if (input.ConsumeBool()) team = input.ConsumeRandomLengthString(12);
  std::vector<std::string> identifiers(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& identifier : identifiers) identifier = input.ConsumeRandomLengthString(24);
  if (const auto written = CodeRequirement::text(team, identifiers)) {
    const auto requirement = CodeRequirement::create(*written);
    fuzz::require(requirement.has_value(), "what text() writes is accepted");
    fuzz::require(requirement->identifiers == identifiers && requirement->team == team,
                  "what text() writes reads back as the same requirement");
  }
  return 0;
}
