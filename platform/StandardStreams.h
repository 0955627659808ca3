#pragma once

namespace velmora::platform {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no socket or file the program opens later can take one of those numbers
// and receive what was meant for a standard stream. Call first in main().
void reserveStandardDescriptors();

// Moves standard output to a new close-on-exec descriptor, which it returns,
// and points descriptor 1 at standard error: whatever a library prints then
// lands in the log instead of corrupting a stream of frames. -1 on failure.
int takeStandardOutput();

// Asks for a pipe buffer of `bytes` on `fd` when it is a pipe, so a whole
// message fits in it and neither side waits on the other for every slice of
// 64 KiB. Nothing happens for anything else or when the system refuses.
void widenPipe(int fd, int bytes);

}  // namespace velmora::platform
