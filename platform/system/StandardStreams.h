#pragma once

#include <optional>

namespace velmora::platform {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no socket or file the program opens later can take one of those numbers
// and receive what was meant for a standard stream. Call first in main().
void reserveStandardDescriptors();

// Makes a write past the file-size limit (RLIMIT_FSIZE) fail with EFBIG, as
// one to a full disk fails with ENOSPC, instead of ending the program with
// SIGXFSZ: a log or an output file that reaches the limit then takes the
// paths a full disk takes. Every program calls this first thing in main().
// An ignored signal stays ignored across exec, so whatever a program starts
// gets the default back: Process does that, and a child started otherwise
// calls defaultFileSizeLimitSignal() before it executes.
void ignoreFileSizeLimitSignal();
// Async-signal-safe, for a child between fork and exec.
void defaultFileSizeLimitSignal();

// Moves standard output to a new close-on-exec descriptor, which it returns,
// and points descriptor 1 at standard error: whatever a library prints then
// lands in the log instead of corrupting a stream of frames. -1 on failure.
int takeStandardOutput();

// Asks for a pipe buffer of `bytes` on `fd` when it is a pipe, so a whole
// message fits in it and neither side waits on the other for every slice of
// 64 KiB. The request is capped at the largest size the system grants a
// process without privileges (fs.pipe-max-size): the kernel rounds a size up
// to a power of two pages and refuses anything above that cap outright.
// The pipe's buffer size afterwards; nothing when `fd` is not a pipe.
std::optional<int> widenPipe(int fd, int bytes);

// The largest pipe buffer an unprivileged process may ask for.
int pipeMaxSize();

// Blocks until the writing end of `fd` (a pipe or a stream socket this
// process reads) has gone, whether or not everything written has been read.
// False at once when that cannot be told: a file, a terminal, an error.
bool waitForHangup(int fd);

}  // namespace velmora::platform
