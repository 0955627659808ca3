#include "platform/confinement/Confinement.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/auxv.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/Seal.h"
#include "platform/confinement/SystemCallFilter.h"
#include "platform/system/Files.h"
#include "platform/system/ThisProgram.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZER_RUNTIME 1
#endif
#endif

namespace velmora::platform::Confinement {
namespace {

namespace fs = std::filesystem;
using namespace Landlock;

// The rights a host is refused, unless a rule grants them: all of them.
constexpr std::uint64_t handledAccess = Access::all;
constexpr std::uint64_t handledScopes = Scope::all;

// What the log line calls a right or a scope a kernel cannot restrict.
constexpr struct {
  std::uint64_t bit;
  std::string_view name;
} accessNames[] =
    {
        {Access::refer, "moving files between folders"},
        {Access::truncate, "truncating"},
        {Access::ioctlDev, "device ioctls"},
        {Access::connectUnix, "connecting to socket files"},
},
  scopeNames[] = {
      {Scope::abstractUnixSocket, "abstract sockets"},
      {Scope::signal, "signals to other processes"},
};

constexpr std::string_view noLandlock = "no Landlock in this kernel: files stay writable";
constexpr std::string_view unrestrictedPrefix = "Landlock ABI ";
constexpr std::string_view unrestrictedMiddle = " does not restrict ";
constexpr std::string_view noFilterPrefix = "no system-call filter: ";
constexpr std::string_view noNewPrivilegesFailure = "no-new-privileges refused: nothing else applied";

// The folder itself, or the nearest one above it that exists: the
// application makes its socket folder when it first starts, which may be
// after the host has confined itself.
std::string existingFolderAt(std::string folder) {
  std::error_code error;
  while (!fs::is_directory(folder, error) && folder != "/" && folder != ".") folder = Files::parentFolder(folder);
  return folder;
}

// Where the C library was loaded from: the dynamic linker finds the code-
// signing module's libraries (libcrypto) beside it.
std::string systemLibraryFolder() {
  Dl_info library{};
  if (::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &library) == 0 || library.dli_fname == nullptr) {
    return {};
  }
  return Files::parentFolder(library.dli_fname);
}

// The folders the application check reads, files and folders alike: the
// trust store's, read at every check so that a store installed meanwhile
// takes effect.
std::vector<std::string> checkFolders() {
  return {
      Files::parentFolder(CodeSigning::TrustStore::systemPath()),
      CodeSigning::systemSealFolder(),
  };
}

// What the application check reads besides, files only: the code-signing
// module beside this program and the libraries it loads (the dynamic
// linker's cache, the system's library folder, OpenSSL's configuration), and
// /proc, where an older kernel tells the peer's start time.
std::vector<std::string> checkFiles() {
  const auto& self = thisProgramPath();
  return {
      Files::parentFolder(self ? self->native() : std::string()),
      "/etc/ld.so.cache",
      systemLibraryFolder(),
      "/usr/lib/ssl",
      "/etc/ssl",
      "/proc",
  };
}

#ifdef VELMORA_SANITIZER_RUNTIME
// What the sanitizer runtime needs to report a fault: to read /proc/self/maps
// and the binaries, and to run the symbolizer the options name.
void addSanitizerNeeds(Policy& policy) {
  policy.rules.push_back({"/", Access::readFile});
  // The kernel opens a program's dynamic linker to run it as it opens the program.
  Dl_info linker{};
  if (::dladdr(reinterpret_cast<void*>(::getauxval(AT_BASE)), &linker) != 0 && linker.dli_fname != nullptr) {
    policy.rules.push_back({linker.dli_fname, Access::execute | Access::readFile});
  }
  for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* options = std::getenv(variable);
    if (options == nullptr) continue;
    constexpr std::string_view key = "external_symbolizer_path=";
    const std::string_view text = options;
    const auto at = text.find(key);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + key.size());
    policy.rules.push_back({std::string(rest.substr(0, rest.find(':'))), Access::execute | Access::readFile});
  }
  policy.allowExec = true;
}
#endif

std::string joinNames(std::uint64_t bits, const auto& names) {
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((bits & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

Policy hostPolicy(std::string_view socketPath, bool checksApp) {
  Policy policy;
  policy.rules.push_back({existingFolderAt(Files::parentFolder(socketPath)), Access::connectUnix});
  if (checksApp) {
    for (std::string& folder : checkFolders())
      policy.rules.push_back({std::move(folder), Access::readFile | Access::readDir});
    for (std::string& path : checkFiles()) policy.rules.push_back({std::move(path), Access::readFile});
  }
#ifdef VELMORA_SANITIZER_RUNTIME
  addSanitizerNeeds(policy);
#endif
  return policy;
}

std::optional<std::string> Outcome::missingLine() const {
  std::vector<std::string> pieces;
  if (!noNewPrivileges) pieces.emplace_back(noNewPrivilegesFailure);
  if (noNewPrivileges && landlockABI == 0) pieces.emplace_back(noLandlock);
  if (landlockFailure) pieces.push_back("Landlock: " + *landlockFailure);
  if (landlockABI > 0 && (unrestricted | unscoped) != 0) {
    std::string names = joinNames(unrestricted, accessNames);
    const std::string scopes = joinNames(unscoped, scopeNames);
    if (!names.empty() && !scopes.empty()) names += ", ";
    pieces.push_back(std::string(unrestrictedPrefix) + std::to_string(landlockABI) + std::string(unrestrictedMiddle) +
                     names + scopes);
  }
  if (filterFailure) pieces.push_back(std::string(noFilterPrefix) + *filterFailure);
  if (pieces.empty()) return std::nullopt;
  std::string line(missingPrefix);
  for (std::size_t i = 0; i < pieces.size(); ++i) line.append(i == 0 ? "" : "; ").append(pieces[i]);
  return line;
}

Outcome apply(const Policy& policy) {
  Outcome outcome;
  // Without it neither sandbox may be entered by a process without privileges.
  outcome.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!outcome.noNewPrivileges) return outcome;

  outcome.landlockABI = abiVersion();
  if (outcome.landlockABI > 0) {
    const std::uint64_t access = supportedAccess(handledAccess);
    const std::uint64_t scopes = supportedScopes(handledScopes);
    outcome.unrestricted = handledAccess & ~access;
    outcome.unscoped = handledScopes & ~scopes;
    if (auto restricted = restrictSelf(access, scopes, policy.rules); !restricted) {
      outcome.landlockFailure = restricted.error().description();
    }
  }
  if (auto installed = SystemCallFilter::install({.allowExec = policy.allowExec}); !installed) {
    outcome.filterFailure = installed.error();
  }
  return outcome;
}

}  // namespace velmora::platform::Confinement
