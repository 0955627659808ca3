#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

// The seccomp filter of a confined host, made with libseccomp: every system
// call is allowed but those a host never needs and an intruder would, which
// fail with EPERM (nothing is killed, so a denied call is an error the code
// already handles). Sockets are allowed of the local family only.
namespace velmora::platform::SystemCallFilter {

// The system calls denied outright: running programs, other processes'
// memory and descriptors, mounts and namespaces, the kernel's keyrings,
// bpf, perf, io_uring (whose operations no filter sees) and the like.
std::span<const std::string_view> deniedCalls();

struct Options {
  // Running a program stays possible (for a sanitizer's symbolizer; the
  // file-system sandbox still says which program).
  bool allowExec = false;
};

// Installs the filter for every thread of the process and what it starts
// from now on. Needs no-new-privileges set first. Fails with the reason.
[[nodiscard]] std::expected<void, std::string> install(const Options& options);

}  // namespace velmora::platform::SystemCallFilter
