#include "platform/confinement/Landlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::platform::Landlock {
namespace {

// The kernel's structures, as its interface defines them.
struct RulesetAttributes {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};
struct [[gnu::packed]] PathBeneathAttributes {
  std::uint64_t allowedAccess = 0;
  std::int32_t parentFd = -1;
};
constexpr unsigned createRulesetVersion = 1U << 0;
constexpr int rulePathBeneath = 1;

long createRuleset(const RulesetAttributes* attributes, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

// True when the kernel takes a ruleset that handles these.
bool accepts(const RulesetAttributes& attributes) {
  const long fd = createRuleset(&attributes, sizeof attributes, 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// What each version of the interface added, as the kernel documents it.
constexpr struct {
  int abi;
  std::uint64_t access;
  std::uint64_t scopes;
} additions[] = {
    {1, (Access::makeSym << 1) - 1, 0},
    {2, Access::refer, 0},
    {3, Access::truncate, 0},
    {5, Access::ioctlDev, 0},
    {6, 0, Scope::abstractUnixSocket | Scope::signal},
};

// Of `wanted`, what a kernel of this version restricts: what the versions
// up to it added, and, for a right no version above names, what the kernel
// accepts in a ruleset of its own (asking costs a system call a right).
template <typename Added, typename Accepts>
std::uint64_t supportedBits(std::uint64_t wanted, Added&& added, Accepts&& accepts) {
  const int abi = abiVersion();
  if (abi <= 0) return 0;
  std::uint64_t supported = 0;
  std::uint64_t named = 0;
  for (const auto& version : additions) {
    named |= added(version);
    if (version.abi <= abi) supported |= added(version);
  }
  supported &= wanted;
  for (std::uint64_t bit = 1; bit != 0 && bit <= wanted; bit <<= 1) {
    if ((wanted & bit & ~named) != 0 && accepts(bit)) supported |= bit;
  }
  return supported;
}

}  // namespace

int abiVersion() {
  const long version = createRuleset(nullptr, 0, createRulesetVersion);
  return version < 0 ? 0 : static_cast<int>(version);
}

std::uint64_t supportedAccess(std::uint64_t wanted) {
  return supportedBits(
      wanted, [](const auto& version) { return version.access; },
      [](std::uint64_t bit) {
        return accepts({bit, 0, 0});
      });
}

std::uint64_t supportedScopes(std::uint64_t wanted) {
  return supportedBits(
      wanted, [](const auto& version) { return version.scopes; },
      [](std::uint64_t bit) {
        return accepts({0, 0, bit});
      });
}

std::expected<void, SystemError> restrictSelf(std::uint64_t handled, std::uint64_t scopes,
                                              const std::vector<Rule>& rules) {
  const RulesetAttributes attributes{handled, 0, scopes};
  // An older kernel takes the longer structure as long as what it does not
  // know is zero.
  const long created = createRuleset(&attributes, sizeof attributes, 0);
  if (created < 0) return std::unexpected(SystemError{"landlock_create_ruleset", errno});
  const UniqueFd ruleset(static_cast<int>(created));
  for (const Rule& rule : rules) {
    const std::uint64_t access = rule.access & handled;
    if (access == 0) continue;
    auto path = System::open(rule.path, O_PATH | O_CLOEXEC);
    if (!path) continue;
    const auto status = System::fstat(path->get());
    if (!status) continue;
    PathBeneathAttributes beneath{S_ISDIR(status->st_mode) ? access : access & Access::onFiles, path->get()};
    if (beneath.allowedAccess == 0) continue;
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), rulePathBeneath, &beneath, 0) != 0) {
      return std::unexpected(SystemError{"landlock_add_rule", errno});
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return std::unexpected(SystemError{"landlock_restrict_self", errno});
  }
  return {};
}

}  // namespace velmora::platform::Landlock
