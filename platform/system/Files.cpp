#include "platform/system/Files.h"
#include "platform/system/Propagate.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace velmora::platform::Files {

std::string parentFolder(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

std::unexpected<ReadFailure> failedCall(SystemError error) {
  return std::unexpected(ReadFailure{ReadFailure::Kind::system, error});
}

}  // namespace

std::string ReadFailure::description() const {
  switch (kind) {
    case Kind::system: return error.description();
    case Kind::notRegular: return "not a regular file";
    case Kind::tooLarge: return "too large";
  }
  return "unknown";
}

std::expected<std::string, ReadFailure> read(const std::string& path, std::size_t maxBytes, Links links) {
  // O_NONBLOCK: opening a pipe nobody writes to would otherwise wait for one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  const auto fd = System::open(path, flags);
  if (!fd) return failedCall(fd.error());
  const auto status = System::fstat(fd->get());
  if (!status) return failedCall(status.error());
  if (!S_ISREG(status->st_mode)) return std::unexpected(ReadFailure{ReadFailure::Kind::notRegular});
  if (static_cast<std::size_t>(status->st_size) > maxBytes) {
    return std::unexpected(ReadFailure{ReadFailure::Kind::tooLarge});
  }
  std::string contents;
  // One byte more than the limit, so a file that grew shows it.
  std::string buffer(std::min<std::size_t>(maxBytes, 65535) + 1, '\0');
  for (;;) {
    const auto count = System::read(fd->get(), buffer);
    if (!count) return failedCall(count.error());
    if (*count == 0) return contents;
    contents.append(buffer, 0, *count);
    if (contents.size() > maxBytes) return std::unexpected(ReadFailure{ReadFailure::Kind::tooLarge});
  }
}

std::expected<AtomicFile, SystemError> AtomicFile::create(std::string path, std::string temporaryPattern) {
  VELMORA_ASSIGN_OR_RETURN(UniqueFd fd, System::mkostemp(temporaryPattern, O_CLOEXEC));
  return AtomicFile(std::move(path), std::move(temporaryPattern), std::move(fd));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})), fd_(std::move(other.fd_)) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temporary_.empty()) (void)System::unlink(temporary_);
}

std::expected<void, SystemError> AtomicFile::commit(mode_t mode) {
  VELMORA_RETURN_IF_ERROR(System::fchmod(fd_.get(), mode));
  VELMORA_RETURN_IF_ERROR(System::fsync(fd_.get()));
  VELMORA_RETURN_IF_ERROR(System::close(std::move(fd_)));
  VELMORA_RETURN_IF_ERROR(System::rename(temporary_, path_));
  temporary_.clear();
  // The rename itself lasts once the directory is on disk.
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  const std::string directory = parent.empty() ? std::string(".") : parent.string();
  if (const auto directoryFd = System::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    (void)System::fsync(directoryFd->get());
  }
  return {};
}

}  // namespace velmora::platform::Files
