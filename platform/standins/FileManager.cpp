#include "platform/standins/FileManager.h"

#include <stdlib.h>

#include "platform/system/UserAccount.h"

namespace velmora::platform {
namespace {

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
    const auto fromDatabase = homeDirectoryFromUserDatabase();
    if (fromDatabase && fromDatabase->front() == '/') return *fromDatabase;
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
