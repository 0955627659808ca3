// velmora-open -g -b BUNDLE_ID
//
// Starts the desktop application registered under BUNDLE_ID.desktop (looked
// up in $XDG_DATA_HOME/applications, then in each $XDG_DATA_DIRS entry's
// applications folder) in the background, in a session of its own with its
// standard streams on /dev/null, and exits as soon as it has started. An
// instance it started earlier from the same entry that still runs is left
// to run instead: the system command this stands in for activates a running
// application rather than starting a second one.
// Exit status: 0 started (or running), 1 not found or not startable, 2 bad
// arguments.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/system/Environment.h"
#include "platform/system/StandardOptions.h"
#include "platform/system/StandardStreams.h"
#include "platform/system/SystemCall.h"
#include "platform/system/UserAccount.h"
#include "tools/velmora-open/LaunchRecord.h"

namespace {

const velmora::platform::ProgramDescription program{
    "velmora-open",
    "usage: velmora-open -g -b BUNDLE_ID\n"
    "\n"
    "Starts the application whose desktop entry is BUNDLE_ID.desktop in the\n"
    "background, detached from the caller, and exits once it has started;\n"
    "an instance it started earlier that still runs is not started again.\n"
    "Looks in $XDG_DATA_HOME/applications, then in each $XDG_DATA_DIRS entry's\n"
    "applications folder. Exit status: 0 started, 1 not found or not\n"
    "startable, 2 bad arguments.\n"};

// How long a request waits for another one made at the same moment to have
// started the application and recorded it: that takes milliseconds, and the
// bridge waits 5 s in all for the application to listen.
constexpr std::chrono::milliseconds lockPatience{2000};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "velmora-open: %s\n", message.c_str());
  return status;
}

// Where the desktop entry was looked for, in the order GIO looks.
std::string searchedFolders() {
  const auto applications = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/applications";
  };
  std::string folders = applications(g_get_user_data_dir());
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    folders += ", " + applications(*dir);
  }
  return folders;
}

// Runs in the child before exec: detach it from the caller's session, so the
// application outlives the browser that started the bridge, and give it the
// file-size signal this program ignores back.
void startNewSession(gpointer) {
  ::setsid();
  velmora::platform::defaultFileSizeLimitSignal();
}

// Keeps the pid of the process started for the entry.
void keepPid(GDesktopAppInfo*, GPid pid, gpointer started) {
  *static_cast<GPid*>(started) = pid;
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::platform::reportBadArguments;
  if (const auto status = velmora::platform::beginProgram(program, argc, argv)) return *status;
  if (argc != 4 || std::string_view(argv[1]) != "-g" || std::string_view(argv[2]) != "-b") {
    return reportBadArguments(program, "expected -g -b BUNDLE_ID");
  }
  const std::string_view bundleID = argv[3];
  if (bundleID.empty() || bundleID.find('/') != std::string_view::npos) {
    return reportBadArguments(program, "not a bundle identifier: \"" + std::string(bundleID) + "\"");
  }
  const std::string desktopID = std::string(bundleID) + ".desktop";

  GDesktopAppInfo* app = g_desktop_app_info_new(desktopID.c_str());
  if (app == nullptr) return fail(1, "no desktop entry " + desktopID + " in " + searchedFolders());
  const gchar* entryFile = g_desktop_app_info_get_filename(app);
  const std::string desktopFile = entryFile != nullptr ? entryFile : "";

  // Without a private runtime directory nothing is recorded, and every
  // request starts the application, as the command always did.
  const auto runtimeDirectory = velmora::platform::userRuntimeDirectory(velmora::platform::currentEnvironment());
  const std::string record = runtimeDirectory ? velmora::LaunchRecord::path(*runtimeDirectory, desktopID) : "";
  // Held until the program ends, after the record is written.
  const velmora::platform::UniqueFd lock =
      record.empty() ? velmora::platform::UniqueFd() : velmora::LaunchRecord::lock(record, lockPatience);
  if (!record.empty() && velmora::LaunchRecord::running(record, desktopFile)) {
    g_object_unref(app);
    return 0;
  }

  const auto devNullFile = velmora::platform::System::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (!devNullFile) return fail(1, "cannot open /dev/null");
  const int devNull = devNullFile->get();
  GError* error = nullptr;
  GPid pid = 0;
  const gboolean started =
      g_desktop_app_info_launch_uris_as_manager_with_fds(app, nullptr, nullptr, G_SPAWN_SEARCH_PATH, startNewSession,
                                                         nullptr, keepPid, &pid, devNull, devNull, devNull, &error);
  g_object_unref(app);
  if (!started) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(1, "cannot start " + desktopID + ": " + reason);
  }
  // Not recorded, the next request starts another instance: no worse than
  // before.
  if (!record.empty() && pid > 0) (void)velmora::LaunchRecord::write(record, pid, desktopFile);
  return 0;
}
