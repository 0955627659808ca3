#include "platform/UserAccount.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Files.h"
#include "platform/SystemCall.h"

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

std::optional<std::string> perUserTemporaryDirectory() {
  const std::string candidate = "/run/user/" + std::to_string(::getuid());
  const auto status = System::lstat(candidate);
  if (!status || !S_ISDIR(status->st_mode)) return std::nullopt;
  if (status->st_uid != ::getuid() || Files::permissions(*status) != 0700) return std::nullopt;
  return candidate;
}

}  // namespace velmora::platform
