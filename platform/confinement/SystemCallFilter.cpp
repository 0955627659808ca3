#include "platform/confinement/SystemCallFilter.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <memory>

#include "platform/system/SystemCall.h"

namespace velmora::platform::SystemCallFilter {
namespace {

constexpr std::string_view execCalls[] = {"execve", "execveat"};

constexpr std::string_view denied[] = {
    // another process's memory, descriptors and state
    "ptrace", "process_vm_readv", "process_vm_writev", "process_madvise", "pidfd_getfd", "kcmp",
    // mounts, roots and namespaces
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig", "fsmount", "fspick",
    "mount_setattr", "unshare", "setns",
    // the kernel's own machinery
    "bpf", "keyctl", "add_key", "request_key", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
    "io_uring_register", "kexec_load", "kexec_file_load", "init_module", "finit_module", "delete_module", "swapon",
    "swapoff", "reboot", "acct", "quotactl", "name_to_handle_at", "open_by_handle_at", "fanotify_init", "syslog",
    "iopl", "ioperm"};

// A new namespace through clone's flags is refused as unshare is; clone3
// passes its flags where no filter can read them, so it is reported
// missing and the C library falls back to clone.
constexpr unsigned long namespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWUSER, CLONE_NEWNET,   CLONE_NEWPID,
                                            CLONE_NEWIPC, CLONE_NEWUTS,  CLONE_NEWCGROUP};

struct Release {
  void operator()(scmp_filter_ctx context) const { seccomp_release(context); }
};

std::string failure(std::string_view what, int result) {
  return systemErrorText(what, -result);
}

}  // namespace

std::span<const std::string_view> deniedCalls() {
  return denied;
}

std::expected<void, std::string> install(const Options& options) {
  const std::unique_ptr<void, Release> context(seccomp_init(SCMP_ACT_ALLOW));
  if (!context) return std::unexpected("seccomp_init failed");
  scmp_filter_ctx filter = context.get();
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  // A call made for another architecture (a 32-bit one) fails as a denied one.
  if (const int set = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, deny); set != 0) {
    return std::unexpected(failure("seccomp_attr_set", set));
  }
  // Every thread, a sanitizer's own among them, gets the same filter.
  if (const int set = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1); set != 0) {
    return std::unexpected(failure("seccomp_attr_set", set));
  }
  const auto denyCall = [&](std::string_view name) -> std::expected<void, std::string> {
    const int number = seccomp_syscall_resolve_name(std::string(name).c_str());
    // A call this architecture does not have needs no rule.
    if (number == __NR_SCMP_ERROR) return {};
    if (const int added = seccomp_rule_add(filter, deny, number, 0); added != 0) {
      return std::unexpected(failure("seccomp_rule_add " + std::string(name), added));
    }
    return {};
  };
  for (const std::string_view name : denied) {
    if (auto added = denyCall(name); !added) return added;
  }
  if (!options.allowExec) {
    for (const std::string_view name : execCalls) {
      if (auto added = denyCall(name); !added) return added;
    }
  }
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
    if (const int added = seccomp_rule_add(filter, deny, call, 1, SCMP_A0(SCMP_CMP_NE, AF_UNIX)); added != 0) {
      return std::unexpected(failure("seccomp_rule_add socket", added));
    }
  }
  for (const unsigned long flag : namespaceFlags) {
    if (const int added = seccomp_rule_add(filter, deny, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
        added != 0) {
      return std::unexpected(failure("seccomp_rule_add clone", added));
    }
  }
  if (const int added = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); added != 0) {
    return std::unexpected(failure("seccomp_rule_add clone3", added));
  }
  if (const int loaded = seccomp_load(filter); loaded != 0) return std::unexpected(failure("seccomp_load", loaded));
  return {};
}

}  // namespace velmora::platform::SystemCallFilter
