#include "platform/FileManager.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

std::string homeFromUserDatabase() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

class LinuxFileManager final : public FileManager {
 public:
  std::vector<std::string> applicationSupportDirectories() const override {
    std::string home = homeDirectoryForCurrentUser();
    if (home == "/") home.clear();
    return {home + "/Library/Application Support"};
  }

  std::string homeDirectoryForCurrentUser() const override {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    std::string fromDatabase = homeFromUserDatabase();
    if (!fromDatabase.empty() && fromDatabase[0] == '/') return fromDatabase;
    return "/";
  }
};

}  // namespace

const FileManager& defaultFileManager() {
  // Never destroyed: threads may still ask after main returns.
  static const auto* manager = new LinuxFileManager();
  return *manager;
}

}  // namespace velmora::platform
