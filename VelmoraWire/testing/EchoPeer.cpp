// echo_peer --socket PATH: listens on PATH and sends every connection back
// what it reads, until it is stopped. The code-signing tests sign copies of
// it to play the application at the other end of a socket.
#include <signal.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "VelmoraWire/socket/UnixSocket.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--socket") return 2;
  ::signal(SIGPIPE, SIG_IGN);
  auto listener = velmora::UnixSocket::listen(argv[2], 16);
  if (!listener) return 1;
  while (auto connection = velmora::UnixSocket::accept(listener->get())) {
    std::thread([fd = std::move(*connection)] {
      while (const auto bytes = velmora::UnixSocket::read(fd.get(), velmora::UnixSocket::readChunkSize)) {
        if (!velmora::UnixSocket::writeAll(fd.get(), *bytes)) return;
      }
    }).detach();
  }
  return 0;
}
