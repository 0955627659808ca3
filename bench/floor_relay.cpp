// The least a native-messaging host can do, as the floor of the cold-start
// benchmark: connect to the socket named by VELMORA_SOCKET_PATH and copy bytes
// both ways, unchecked, until the browser closes its input. Plain system
// calls and no C++ runtime in use, linked statically: nothing to load.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static bool copyAll(int from, int to) {
  static char buffer[1 << 16];
  const ssize_t count = read(from, buffer, sizeof buffer);
  if (count <= 0) return false;
  for (ssize_t written = 0; written < count;) {
    const ssize_t n = write(to, buffer + written, static_cast<size_t>(count - written));
    if (n <= 0) return false;
    written += n;
  }
  return true;
}

int main() {
  const char* path = getenv("VELMORA_SOCKET_PATH");
  sockaddr_un address{};
  if (path == nullptr || strlen(path) >= sizeof address.sun_path) return 1;
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path);
  const int app = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (app < 0 || connect(app, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
  pollfd ends[2] = {{STDIN_FILENO, POLLIN, 0}, {app, POLLIN, 0}};
  for (;;) {
    if (poll(ends, 2, -1) < 0) return 1;
    if (ends[0].revents != 0 && !copyAll(STDIN_FILENO, app)) return 0;
    if (ends[1].revents != 0 && !copyAll(app, STDOUT_FILENO)) return 0;
  }
}
