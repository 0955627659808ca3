#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confinement/Landlock.h"

// How a host confines itself once it has read what it needs at start and
// before it reads the first byte of outside input or starts a thread: no new
// privileges, a Landlock sandbox (nothing created, written, truncated,
// renamed or removed anywhere; files read only where the application check
// reads; socket files reached only in the application's socket folder; no
// abstract sockets or signals outside the sandbox) and a seccomp filter (see
// SystemCallFilter). A kernel without a piece gets the others, and one log
// line says what is missing; nothing here stops a host from relaying.
// There is no switch to turn it off. A desktop build puts its own sandbox
// here.
namespace velmora::platform::Confinement {

struct Policy {
  // Everything the sandbox grants; every other right it handles is denied.
  std::vector<Landlock::Rule> rules;
  // Programs may still be run, those the rules let execute (a sanitizer's
  // symbolizer, in the sanitizer builds only).
  bool allowExec = false;
};

// The policy of a host that reaches the application on `socketPath` and,
// when `checksApp`, checks its signature: the one list of what a confined
// host may read.
Policy hostPolicy(std::string_view socketPath, bool checksApp);

// What a confinement came to.
struct Outcome {
  bool noNewPrivileges = false;
  int landlockABI = 0;  // 0: the kernel has no Landlock
  std::optional<std::string> landlockFailure;
  std::uint64_t unrestricted = 0;  // rights the kernel cannot restrict (Landlock::Access)
  std::uint64_t unscoped = 0;      // scopes it cannot keep (Landlock::Scope)
  std::optional<std::string> filterFailure;

  // Nothing when every piece is in place; otherwise the one line that says
  // what is missing: "confined in part: " and the pieces, "; " between them.
  std::optional<std::string> missingLine() const;
};

inline constexpr std::string_view missingPrefix = "confined in part: ";

// Applies `policy` to this process. Call before any thread starts: the
// sandbox covers the calling thread and what it starts afterwards.
Outcome apply(const Policy& policy);

}  // namespace velmora::platform::Confinement
