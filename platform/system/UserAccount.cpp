#include "platform/system/UserAccount.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/system/Files.h"
#include "platform/system/SystemCall.h"

namespace velmora::platform {

std::optional<std::string> homeDirectoryFromUserDatabase() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

namespace {

// A directory of the user's own that only the user may enter.
bool isPrivateDirectory(const std::string& path) {
  const auto status = System::lstat(path);
  return status && S_ISDIR(status->st_mode) && status->st_uid == ::getuid() && Files::permissions(*status) == 0700;
}

std::string systemRuntimeDirectory() {
  return "/run/user/" + std::to_string(::getuid());
}

}  // namespace

std::optional<std::string> perUserTemporaryDirectory() {
  const std::string candidate = systemRuntimeDirectory();
  if (!isPrivateDirectory(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> userRuntimeDirectory(const Environment& environment) {
  const auto set = environment.find("XDG_RUNTIME_DIR");
  const std::string candidate =
      set != environment.end() && !set->second.empty() ? set->second : systemRuntimeDirectory();
  if (!isPrivateDirectory(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace velmora::platform
