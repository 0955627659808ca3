#include "tools/velmora-open/LaunchRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/codesigning/GuestCode.h"
#include "platform/system/Files.h"
#include "platform/threads/Clock.h"

namespace velmora::LaunchRecord {
namespace {

using platform::Files::Links;

// "PID START_TIME DESKTOP_FILE\n": a few numbers and a path.
constexpr std::size_t maxRecordBytes = 8192;
constexpr mode_t recordMode = 0600;
constexpr std::string_view lockSuffix = ".lock";
// A request holds the lock for milliseconds; another waiting for it looks
// again this often.
constexpr std::chrono::milliseconds lockRetryInterval{5};

template <typename Number>
bool readNumber(std::string_view& text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

std::optional<Launch> parse(std::string_view text) {
  Launch launch;
  if (!readNumber(text, launch.pid) || !readNumber(text, launch.startTime)) return std::nullopt;
  if (launch.pid <= 0 || !text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  launch.desktopFile = text;
  return launch;
}

}  // namespace

std::string path(std::string_view runtimeDirectory, std::string_view desktopID) {
  return std::string(runtimeDirectory) + "/velmora-open." + std::string(desktopID);
}

platform::UniqueFd lock(const std::string& path, std::chrono::milliseconds patience) {
  // Not following a link: only the user's own file is locked.
  auto file =
      platform::System::open(path + std::string(lockSuffix), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, recordMode);
  if (!file) return {};
  const auto status = platform::System::fstat(file->get());
  if (!status || !S_ISREG(status->st_mode) || status->st_uid != ::getuid()) return {};
  const auto& clock = platform::Clock::steady();
  const auto deadline = clock->now() + patience;
  for (;;) {
    const auto locked = platform::System::flock(file->get(), LOCK_EX | LOCK_NB);
    if (locked) return std::move(*file);
    if (!platform::wouldBlock(locked.error().errorNumber) || clock->now() >= deadline) return {};
    clock->sleepFor(lockRetryInterval);
  }
}

std::optional<Launch> running(const std::string& path, std::string_view desktopFile) {
  // Only a file the user made, that nobody else may have changed, says
  // what the user's velmora-open started.
  const auto status = platform::System::lstat(path);
  if (!status || !S_ISREG(status->st_mode) || status->st_uid != ::getuid()) return std::nullopt;
  if (platform::Files::permissions(*status) != recordMode) return std::nullopt;
  const auto text = platform::Files::read(path, maxRecordBytes, Links::refuse);
  if (!text) return std::nullopt;
  auto launch = parse(*text);
  if (!launch || launch->desktopFile != desktopFile) return std::nullopt;
  if (!platform::isRunningSince(launch->pid, launch->startTime)) return std::nullopt;
  return launch;
}

bool write(const std::string& path, pid_t pid, std::string_view desktopFile) {
  const auto startTime = platform::processStartTime(pid);
  if (!startTime) return false;
  auto file = platform::Files::AtomicFile::create(path, path + ".XXXXXX");
  if (!file) return false;
  const std::string text =
      std::to_string(pid) + " " + std::to_string(*startTime) + " " + std::string(desktopFile) + "\n";
  return platform::System::writeAll(file->fd(), text).has_value() && file->commit(recordMode).has_value();
}

}  // namespace velmora::LaunchRecord
