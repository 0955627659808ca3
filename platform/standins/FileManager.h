#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// The few questions the code asks the platform's file manager. An interface,
// so tests can answer them; defaultFileManager() is the real one.
class FileManager {
 public:
  virtual ~FileManager() = default;

  // The user's application-support directories, most preferred first; may be
  // empty.
  virtual std::vector<std::string> applicationSupportDirectories() const = 0;

  // The current user's home directory, an absolute path.
  virtual std::string homeDirectoryForCurrentUser() const = 0;
};

// On Linux the application-support directory mirrors the desktop layout the
// application uses: HOME/Library/Application Support. The home directory is
// $HOME when it is absolute, else the user database entry, else "/".
const FileManager& defaultFileManager();

}  // namespace velmora::platform
