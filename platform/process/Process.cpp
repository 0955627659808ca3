#include "platform/process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system/SystemCall.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DetachedThread.h"

extern char** environ;

namespace velmora::platform {
namespace {

// The dispositions a child gets back, whatever this process ignores (a
// program that writes to a closed pipe or past the file-size limit must see
// SIGPIPE or SIGXFSZ, as it would when started from a shell).
constexpr int defaultSignals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// The first descriptor a child does not inherit: any past its standard
// streams would be a leak, whether or not it was opened close-on-exec.
constexpr int firstUninherited = 3;

// Where a stream of a kind other than pipe leads; a pipe is set up by the caller.
void arrange(posix_spawn_file_actions_t& files, Process::Stream stream, int target) {
  switch (stream) {
    case Process::Stream::inherit:
    case Process::Stream::pipe: break;
    case Process::Stream::null:
      posix_spawn_file_actions_addopen(&files, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      break;
    case Process::Stream::closed: posix_spawn_file_actions_addclose(&files, target); break;
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

ExitStatus statusOf(int raw) {
  return WIFSIGNALED(raw) ? ExitStatus::killedBy(WTERMSIG(raw)) : ExitStatus::exited(WEXITSTATUS(raw));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  return out << (status.signaled ? "killed by signal " : "exit status ") << status.value;
}

std::string Process::Failure::description(std::string_view path) const {
  return systemErrorText(step == Step::pipe ? "pipe" : "cannot start " + std::string(path), errorNumber);
}

std::expected<Process, Process::Failure> Process::start(const std::string& path, const Options& options) {
  Process child;
  // Our ends go to `child`; the child's ends are closed here once it has its copies.
  UniqueFd childEnds[3];
  const struct {
    Stream stream;
    int target;
    UniqueFd& ourEnd;
  } streams[] = {
      {options.input, STDIN_FILENO, child.input_},
      {options.output, STDOUT_FILENO, child.output_},
      {options.error, STDERR_FILENO, child.error_},
  };

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (const auto& [stream, target, ourEnd] : streams) {
    if (stream == Stream::pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int error = errno;
        posix_spawn_file_actions_destroy(&files);
        return std::unexpected(Failure{Failure::Step::pipe, error});
      }
      const bool childReads = target == STDIN_FILENO;
      ourEnd.reset(childReads ? ends[1] : ends[0]);
      childEnds[target].reset(childReads ? ends[0] : ends[1]);
      // Each end is a file description of its own: the flag stays on the child's.
      if (options.nonBlockingPipes) ::fcntl(childEnds[target].get(), F_SETFL, O_NONBLOCK);
      posix_spawn_file_actions_adddup2(&files, childEnds[target].get(), target);
    }
    arrange(files, stream, target);
  }
  posix_spawn_file_actions_addclosefrom_np(&files, firstUninherited);
  if (options.ownSession) posix_spawn_file_actions_addchdir_np(&files, "/");

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : defaultSignals) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argumentTexts = {path};
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv = pointers(argumentTexts);
  std::vector<std::string> environmentTexts = options.environment.value_or(std::vector<std::string>());
  std::vector<char*> envp = pointers(environmentTexts);

  const int spawned = ::posix_spawn(&child.pid_, path.c_str(), &files, &attributes, argv.data(),
                                    options.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    child.pid_ = -1;
    return std::unexpected(Failure{Failure::Step::start, spawned});
  }
  // Not yet reaped, so the pid still names our child; the kernel makes a
  // pidfd close-on-exec.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
  return child;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exit_(other.exit_),
      reaped_(other.reaped_.load()),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Process::~Process() {
  if (pid_ > 0 && !exit_) kill();
}

bool Process::signal(int number) const {
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0;
  // A kernel without pidfds: the pid is ours until the reap.
  return pid_ > 0 && !reaped_ && ::kill(pid_, number) == 0;
}

std::optional<ExitStatus> Process::wait(Clock::time_point deadline) {
  for (;;) {
    if (exit_ || pid_ <= 0) return exit_;
    int raw = 0;
    const pid_t ended = retryOnInterrupt([&] { return ::waitpid(pid_, &raw, WNOHANG); });
    if (ended == pid_) {
      exit_ = statusOf(raw);
      reaped_ = true;
      return exit_;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::Clock::steady()->now());
    if (ended < 0 || left.count() <= 0) return std::nullopt;
    if (pidfd_) {
      // Readable once the process has ended.
      pollfd exited{pidfd_.get(), POLLIN, 0};
      retryOnInterrupt([&] { return ::poll(&exited, 1, static_cast<int>(left.count())); });
    } else {
      platform::Clock::steady()->sleepFor(std::min(left, std::chrono::milliseconds(2)));
    }
  }
}

ExitStatus Process::kill() {
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    retryOnInterrupt([&] { return ::waitpid(pid_, &raw, 0); });
    exit_ = statusOf(raw);
    reaped_ = true;
  }
  return exit_.value_or(ExitStatus::killedBy(SIGKILL));
}

void Process::detach() && {
  if (pid_ <= 0 || exit_) return;
  const pid_t child = std::exchange(pid_, -1);
  const auto reap = [child] { retryOnInterrupt([&] { return ::waitpid(child, nullptr, 0); }); };
  // Without a thread to spare the child is reaped by whoever calls
  // waitpid(-1); the process stays a zombie until then, not running.
  (void)startDetachedThread(reap);
}

}  // namespace velmora::platform
