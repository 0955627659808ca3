#include "platform/codesigning/ApplicationEntry.h"

#include <gio/gdesktopappinfo.h>

namespace velmora::platform::ApplicationEntry {

std::optional<std::string> find(const std::string& desktopID) {
  GDesktopAppInfo* app = g_desktop_app_info_new(desktopID.c_str());
  if (app == nullptr) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(app);
  std::optional<std::string> found;
  if (file != nullptr) found = file;
  g_object_unref(app);
  return found;
}

std::expected<std::string, std::string> executable(const std::string& entryFile) {
  GDesktopAppInfo* app = g_desktop_app_info_new_from_filename(entryFile.c_str());
  if (app == nullptr) return std::unexpected(entryFile + ": not a desktop entry that can be started");
  // The Exec line's first word as the launch reads it: unquoted.
  gchar* exec = g_desktop_app_info_get_string(app, "Exec");
  g_object_unref(app);
  gchar** words = nullptr;
  std::string program;
  if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &words, nullptr) && words[0] != nullptr) program = words[0];
  g_strfreev(words);
  g_free(exec);
  if (program.empty()) return std::unexpected(entryFile + ": no program in its Exec line");
  if (program.find('/') != std::string::npos) return program;
  gchar* found = g_find_program_in_path(program.c_str());
  if (found == nullptr) return std::unexpected(entryFile + ": " + program + " is not on PATH");
  program = found;
  g_free(found);
  return program;
}

}  // namespace velmora::platform::ApplicationEntry
