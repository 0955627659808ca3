// velmora-open -g -b BUNDLE_ID
//
// Starts the desktop application registered under BUNDLE_ID.desktop (looked
// up in $XDG_DATA_HOME/applications, then in each $XDG_DATA_DIRS entry's
// applications folder) in the background, in a session of its own with its
// standard streams on /dev/null, and exits as soon as it has started.
// Exit status: 0 started, 1 not found or not startable, 2 bad arguments.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = "usage: velmora-open -g -b BUNDLE_ID";

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "velmora-open: %s\n", message.c_str());
  return status;
}

// Runs in the child before exec: detach it from the caller's session, so the
// application outlives the browser that started the bridge.
void startNewSession(gpointer) { ::setsid(); }

}  // namespace

int main(int argc, char** argv) {
  const bool wellFormed = argc == 4 && std::string_view(argv[1]) == "-g" && std::string_view(argv[2]) == "-b" &&
                          argv[3][0] != '\0' && std::string_view(argv[3]).find('/') == std::string_view::npos;
  if (!wellFormed) return fail(2, std::string(usage));
  const std::string desktopID = std::string(argv[3]) + ".desktop";

  GDesktopAppInfo* app = g_desktop_app_info_new(desktopID.c_str());
  if (app == nullptr) return fail(1, "no desktop entry " + desktopID);

  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return fail(1, "cannot open /dev/null");
  GError* error = nullptr;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager_with_fds(
      app, nullptr, nullptr, G_SPAWN_SEARCH_PATH, startNewSession, nullptr, nullptr, nullptr, devNull, devNull,
      devNull, &error);
  g_object_unref(app);
  if (!started) {
    const std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(1, "cannot start " + desktopID + ": " + reason);
  }
  return 0;
}
