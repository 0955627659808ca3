// A peer for verification tests: listens on the socket path given as its
// only argument, greets each connection with "hello" and keeps it open
// until the process is killed. Tests sign copies of this program.
#include <cstdio>
#include <vector>

#include "VelmoraWire/UnixSocket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  auto listener = velmora::UnixSocket::listen(argv[1], 16);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().description().c_str());
    return 1;
  }
  std::vector<velmora::platform::UniqueFd> connections;
  while (auto connection = velmora::UnixSocket::accept(listener->get())) {
    if (velmora::UnixSocket::writeAll(connection->get(), "hello")) connections.push_back(std::move(*connection));
  }
  return 1;
}
