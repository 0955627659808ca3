#include "platform/confinement/SystemCallFilterCompiler.h"

#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A comparison of the call's first argument. libseccomp's SCMP_A0 writes
// it as a C compound literal, which C++ does not have.
scmp_arg_cmp firstArgument(scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp comparison{};
  comparison.arg = 0;
  comparison.op = op;
  comparison.datum_a = a;
  comparison.datum_b = b;
  return comparison;
}

}  // namespace

std::expected<std::vector<sock_filter>, std::string> compile(const Options& options) {
  const std::unique_ptr<void, Release> context(seccomp_init(SCMP_ACT_ALLOW));
  if (!context) return std::unexpected("seccomp_init failed");
  scmp_filter_ctx filter = context.get();
  const auto deny = SCMP_ACT_ERRNO(EPERM);
  // A call made for another architecture (a 32-bit one) fails as a denied one.
  if (const int set = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, deny); set != 0) {
    return std::unexpected(failure("seccomp_attr_set", set));
  }
  // A binary tree of the calls rather than a list: the kernel runs the
  // filter for every call number when it loads it, and that took 240 us of
  // a host's start with the list, 80 to 100 with the tree.
  if (const int set = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2); set != 0) {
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
    if (auto added = denyCall(name); !added) return std::unexpected(added.error());
  }
  if (!options.allowExec) {
    for (const std::string_view name : execCalls) {
      if (auto added = denyCall(name); !added) return std::unexpected(added.error());
    }
  }
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(socketpair)}) {
    const scmp_arg_cmp notUnix = firstArgument(SCMP_CMP_NE, AF_UNIX);
    if (const int added = seccomp_rule_add_array(filter, deny, call, 1, &notUnix); added != 0) {
      return std::unexpected(failure("seccomp_rule_add socket", added));
    }
  }
  for (const unsigned long flag : namespaceFlags) {
    const scmp_arg_cmp hasFlag = firstArgument(SCMP_CMP_MASKED_EQ, flag, flag);
    if (const int added = seccomp_rule_add_array(filter, deny, SCMP_SYS(clone), 1, &hasFlag); added != 0) {
      return std::unexpected(failure("seccomp_rule_add clone", added));
    }
  }
  if (const int added = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0); added != 0) {
    return std::unexpected(failure("seccomp_rule_add clone3", added));
  }
  // The program as the kernel takes it, through a file in memory.
  const UniqueFd exported(::memfd_create("system-call-filter", MFD_CLOEXEC));
  if (!exported) return std::unexpected(systemErrorText("memfd_create", errno));
  if (const int written = seccomp_export_bpf(filter, exported.get()); written != 0) {
    return std::unexpected(failure("seccomp_export_bpf", written));
  }
  const off_t size = ::lseek(exported.get(), 0, SEEK_END);
  std::vector<sock_filter> program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  const auto read =
      System::pread(exported.get(), {reinterpret_cast<char*>(program.data()), program.size() * sizeof(sock_filter)}, 0);
  if (!read || *read != program.size() * sizeof(sock_filter))
    return std::unexpected(std::string("seccomp_export_bpf: short program"));
  return program;
}

}  // namespace velmora::platform::SystemCallFilter
