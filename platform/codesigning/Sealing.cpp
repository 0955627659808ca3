// Making a seal: the full check of a file, and the record of what it found.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/codesigning/Seal.h"
#include "platform/system/SystemCall.h"

namespace velmora::platform::CodeSigning {
namespace {

constexpr std::string_view changedWhileChecked = "changed while it was checked";
constexpr std::string_view trustStoreChangedWhileRead = "the trust store changed while it was read";

FileIdentity identityOf(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// A file's change time is the kernel's coarse clock, a tick of a few
// milliseconds: a write in the same tick as the change before it leaves the
// change time as it was. Reading a file only once its last change is this
// far behind makes every later write move the change time.
constexpr std::chrono::milliseconds changeTimeGrain{20};

void waitPastChangeTime(const FileIdentity& file) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(file.changeSeconds) + std::chrono::nanoseconds(file.changeNanoseconds)));
  const auto settled = changed + changeTimeGrain;
  const auto now = std::chrono::system_clock::now();
  if (now < settled)
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(settled - now, changeTimeGrain));
}

std::expected<FileIdentity, std::string> identityAt(const std::string& path) {
  const auto status = System::stat(path);
  if (!status) return std::unexpected(systemErrorText(path, status.error().errorNumber));
  return identityOf(*status);
}

}  // namespace

std::expected<std::string, std::string> sealExecutable(const std::string& path, const std::string& trustStorePath,
                                                       const std::string& folder) {
  // The file itself, as /proc/PID/exe names it once it runs.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(systemErrorText(path, errno));
  const std::string file = resolved.get();
  if (file.find('\n') != std::string::npos) return std::unexpected("a path with a line break cannot be sealed");
  auto code = System::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!code) return std::unexpected(systemErrorText(file, code.error().errorNumber));
  const auto before = System::fstat(code->get());
  if (!before) return std::unexpected(systemErrorText(file, before.error().errorNumber));
  if (!S_ISREG(before->st_mode)) return std::unexpected(file + ": not a regular file");
  if (const auto problem = unsealable(code->get(), *before)) {
    return std::unexpected(file + ": " + *problem);
  }

  const auto storeBefore = identityAt(trustStorePath);
  if (!storeBefore) return std::unexpected(storeBefore.error());
  waitPastChangeTime(identityOf(*before));
  waitPastChangeTime(*storeBefore);
  const auto anchors = TrustStore::load(trustStorePath);
  if (!anchors) return std::unexpected(anchors.error().description());
  const auto checked = checkForSeal(code->get(), *anchors);
  if (!checked) return std::unexpected(file + ": " + checked.error().description());
  if (checked->team.find('\n') != std::string::npos) {
    return std::unexpected(file + ": a team with a line break cannot be sealed");
  }
  const auto storeAfter = identityAt(trustStorePath);
  if (!storeAfter || *storeAfter != *storeBefore) return std::unexpected(std::string(trustStoreChangedWhileRead));
  const auto after = System::fstat(code->get());
  if (!after || identityOf(*after) != identityOf(*before)) {
    return std::unexpected(file + ": " + std::string(changedWhileChecked));
  }

  const Seal seal{file,         identityOf(*before), checked->identifier, checked->team, checked->codeHash,
                  *storeBefore, checked->expires};
  const auto written = writeSeal(folder, seal);
  if (!written) return std::unexpected(folder + ": " + written.error().description());
  return *written;
}

}  // namespace velmora::platform::CodeSigning
