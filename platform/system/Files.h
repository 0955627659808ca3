#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/system/SystemCall.h"
#include "platform/system/UniqueFd.h"

// Whole files: read with a size limit, replaced atomically, and the owner and
// mode checks made before trusting one. Functions of their arguments and the
// file system; callable from any thread.
namespace velmora::platform::Files {

// Why read() returned no contents.
struct ReadFailure {
  enum class Kind {
    system,      // a call failed: see `error`
    notRegular,  // a directory, device, pipe or socket (and a link, when links are refused)
    tooLarge,    // more than the limit, before or during the read
  };
  Kind kind;
  SystemError error = {};

  // The failed call's description, "not a regular file" or "too large";
  // callers that name the file put it in front.
  std::string description() const;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

// The folder that holds `path`, as the text gives it: "." for a bare name,
// "/" for an entry of the root folder.
std::string parentFolder(std::string_view path);

enum class Links { follow, refuse };

// The contents of the regular file at `path`, refused when it holds more than
// `maxBytes` (also when it grows past them while being read). A pipe or
// device is refused without waiting for a writer. With Links::refuse a
// symbolic link at `path` fails the open with ELOOP.
[[nodiscard]] std::expected<std::string, ReadFailure> read(const std::string& path, std::size_t maxBytes,
                                                           Links links = Links::follow);

// A file that replaces `path` atomically: written under a temporary name in
// the same directory and renamed over `path` by commit(), so a reader finds
// either the old file or the new one, never a part. Destroyed uncommitted
// (or after a failed commit), it removes the temporary file. Move-only; one
// thread at a time.
class AtomicFile {
 public:
  // A new, empty temporary file named after `temporaryPattern`, a path in
  // the directory of `path` that ends in "XXXXXX". Fails with "mkostemp".
  [[nodiscard]] static std::expected<AtomicFile, SystemError> create(std::string path, std::string temporaryPattern);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& temporaryPath() const { return temporary_; }

  // Gives the file `mode` (after writing, so that no write clears a set-id
  // bit), flushes it to disk, closes it and renames it over the target.
  // Fails with the call that failed: "fchmod", "fsync", "close" or "rename".
  [[nodiscard]] std::expected<void, SystemError> commit(mode_t mode);

 private:
  AtomicFile(std::string path, std::string temporary, UniqueFd fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  std::string path_;
  std::string temporary_;  // empty once renamed or moved from
  UniqueFd fd_;
};

// The permission bits of a file's mode, set-id and sticky bits included.
constexpr mode_t permissions(const struct stat& status) {
  return status.st_mode & 07777;
}

// True when someone besides the owner (and root) may change the file: it is
// writable by its group or by others.
constexpr bool othersMayWrite(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace velmora::platform::Files
