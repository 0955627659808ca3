#pragma once

#include <linux/filter.h>

#include <expected>
#include <span>
#include <string>

// The seccomp filter of a confined host: every system call is allowed but
// those a host never needs and an intruder would, which fail with EPERM
// (nothing is killed, so a denied call is an error the code already
// handles): running programs, other processes' memory and descriptors,
// mounts and namespaces, the kernel's keyrings, bpf, perf, io_uring (whose
// operations no filter sees) and the like. Sockets are allowed of the local
// family only. libseccomp makes the program when the project is built (see
// SystemCallFilterCompiler.h).
namespace velmora::platform::SystemCallFilter {

struct Options {
  // Running a program stays possible (for a sanitizer's symbolizer; the
  // file-system sandbox still says which program).
  bool allowExec = false;
};

// The program made for `options` when the project was built.
std::span<const sock_filter> program(const Options& options);

// Installs program(options) for every thread of the process and what it
// starts from now on. Needs no-new-privileges set first. Fails with the
// reason.
[[nodiscard]] std::expected<void, std::string> install(const Options& options);

}  // namespace velmora::platform::SystemCallFilter
