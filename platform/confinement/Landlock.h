#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/system/SystemCall.h"

// The kernel's own unprivileged file-system sandbox, through its three
// system calls, wrapped here once. Debian 12's headers know only its first
// two versions, so the numbers the kernel uses are spelled out here; what a
// kernel supports is asked of the kernel, never assumed.
namespace velmora::platform::Landlock {

// Rights on files and folders, as the kernel numbers them.
namespace Access {
inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t writeFile = 1ULL << 1;
inline constexpr std::uint64_t readFile = 1ULL << 2;
inline constexpr std::uint64_t readDir = 1ULL << 3;
inline constexpr std::uint64_t removeDir = 1ULL << 4;
inline constexpr std::uint64_t removeFile = 1ULL << 5;
inline constexpr std::uint64_t makeChar = 1ULL << 6;
inline constexpr std::uint64_t makeDir = 1ULL << 7;
inline constexpr std::uint64_t makeReg = 1ULL << 8;
inline constexpr std::uint64_t makeSock = 1ULL << 9;
inline constexpr std::uint64_t makeFifo = 1ULL << 10;
inline constexpr std::uint64_t makeBlock = 1ULL << 11;
inline constexpr std::uint64_t makeSym = 1ULL << 12;
inline constexpr std::uint64_t refer = 1ULL << 13;  // moving or linking a file to another folder
inline constexpr std::uint64_t truncate = 1ULL << 14;
inline constexpr std::uint64_t ioctlDev = 1ULL << 15;
inline constexpr std::uint64_t connectUnix = 1ULL << 16;  // connecting to a socket file
// Every right the kernels we know of can restrict.
inline constexpr std::uint64_t all = (1ULL << 17) - 1;
// The rights that apply to a file itself; the others need a folder.
inline constexpr std::uint64_t onFiles = execute | writeFile | readFile | truncate | ioctlDev;
}  // namespace Access

// What a sandboxed process may not reach outside its sandbox.
namespace Scope {
inline constexpr std::uint64_t abstractUnixSocket = 1ULL << 0;  // sockets with no file
inline constexpr std::uint64_t signal = 1ULL << 1;              // signals to other processes
inline constexpr std::uint64_t all = abstractUnixSocket | signal;
}  // namespace Scope

// The kernel's Landlock version: 0 when it has none (too old, or not
// enabled at boot).
int abiVersion();

// Of `wanted`, the rights (or scopes) this kernel can restrict: those its
// version documents, and each newer one asked of the kernel with a ruleset
// that handles it alone.
std::uint64_t supportedAccess(std::uint64_t wanted);
std::uint64_t supportedScopes(std::uint64_t wanted);

// `access` granted beneath `path` (a folder), or on it (a file).
struct Rule {
  std::string path;
  std::uint64_t access = 0;
};

// Restricts the calling thread, and everything it starts from now on: of
// the rights in `handled`, only those the rules grant, and nothing outside
// `scopes`. A rule whose path does not exist grants nothing; a folder's
// rights on a file are left out. Needs no-new-privileges set first. Fails
// with the call that failed.
[[nodiscard]] std::expected<void, SystemError> restrictSelf(std::uint64_t handled, std::uint64_t scopes,
                                                            const std::vector<Rule>& rules);

}  // namespace velmora::platform::Landlock
