// Takes standard output the way velmora-bridge does, then prints through
// the C library as a careless library would: the stray text must land on
// stderr and only the frame on the real stdout.
#include <cstdio>

#include "VelmoraWire/framing/Framing.h"
#include "VelmoraWire/socket/UnixSocket.h"
#include "platform/system/StandardStreams.h"

int main() {
  const int frames = velmora::platform::takeStandardOutput();
  if (frames < 0) return 1;
  std::printf("/home/stray print\n");
  std::fflush(stdout);
  const auto frame = velmora::Framing::encode("{}", velmora::Framing::maxMessageSize);
  return velmora::UnixSocket::writeAll(frames, *frame) ? 0 : 1;
}
