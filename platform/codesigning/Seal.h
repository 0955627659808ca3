#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesigning/CodeSigning.h"
#include "platform/codesigning/ValidityCache.h"

// Seals: what a full validity check found about a root-owned executable,
// recorded by root in a root-owned folder, so that a later check of the same
// unchanged file takes the record's word instead of hashing the file and
// verifying its chain again. Any write to a file moves its change time and
// only root can set the clock, so for a file owned by root and not writable
// by group or others, an equal identity (device, inode, size, change time)
// means equal contents. A seal is honoured only when every part of it still
// holds; anything else leaves the decision to the full check, so a bad seal
// can make a check slower, never make it pass. Nothing here reads libcrypto
// or the executable's bytes. Functions of their arguments and the file
// system; any thread may call them.
namespace velmora::platform::CodeSigning {

// One seal file's contents. The path is the one sealed, for listing and
// unsealing only: the check finds a seal by the executable's identity.
struct Seal {
  std::string path;
  FileIdentity file;
  std::string identifier;
  std::string team;
  std::string codeHash;      // the code directory's SHA-256, lower-case hex
  FileIdentity trustStore;   // the trust store file that anchored the chain
  std::int64_t expires = 0;  // the earliest notAfter in the chain, seconds since the epoch

  friend bool operator==(const Seal&, const Seal&) = default;
};

// Seal files never come near this; the longest path is 4 KiB.
inline constexpr std::size_t maxSealBytes = 8192;

// The seal folder of this build, beside its trust store: fixed when the
// project is built, never read from the environment.
const std::string& systemSealFolder();

// Where a check looks: the seal folder and the trust store whose identity
// the seals record.
struct SealPlaces {
  std::string folder;
  std::string trustStore;

  // This build's: systemSealFolder() and TrustStore::systemPath().
  static SealPlaces system();
};

// The text of a seal file, and back. decodeSeal takes only text exactly in
// the form encodeSeal writes.
std::string encodeSeal(const Seal& seal);
std::optional<Seal> decodeSeal(std::string_view text);

// The name of the seal file for a file of this identity: by device and
// inode, so that the check needs no path.
std::string sealFileName(const FileIdentity& file);

// Why a seal that is there is not honoured (SealVerdict::reason), and why
// a file is not sealed.
namespace SealReasons {
inline constexpr std::string_view folderIsLink = "the seal folder is a symbolic link";
inline constexpr std::string_view folderNotRoots = "the seal folder is not owned by root";
inline constexpr std::string_view folderWritable = "the seal folder is writable by group or others";
inline constexpr std::string_view sealIsLink = "the seal file is a symbolic link";
inline constexpr std::string_view sealNotRegular = "the seal file is not a regular file";
inline constexpr std::string_view sealNotRoots = "the seal file is not owned by root";
inline constexpr std::string_view sealWritable = "the seal file is writable by group or others";
inline constexpr std::string_view sealTooLarge = "the seal file is larger than any seal";
inline constexpr std::string_view sealMalformed = "the seal file is not a seal of this format";
inline constexpr std::string_view otherFile = "the seal names another file";
inline constexpr std::string_view fileChanged = "the executable changed after it was sealed";
inline constexpr std::string_view trustStoreChanged = "the trust store changed after sealing";
inline constexpr std::string_view expired = "a certificate of the chain has expired";
inline constexpr std::string_view notRoots = "the executable is not owned by root";
inline constexpr std::string_view writable = "the executable is writable by group or others";
inline constexpr std::string_view userMountable =
    "the executable's file system is mounted nosuid, as a user's own media and FUSE mounts are: root's ownership "
    "there proves nothing";

}  // namespace SealReasons

// What a check made of the seal for an executable.
struct SealVerdict {
  enum class Kind {
    absent,    // no seal file: the full check decides, nothing to say
    honoured,  // every part holds: `result` is the requirement's verdict
    ignored,   // a seal is there but does not hold: `reason` says why
  };
  Kind kind = Kind::absent;
  std::expected<void, Failure> result = {};
  std::string reason = {};
  std::string sealPath = {};
};

// Judges the seal for the open executable `code` (opened as the peer check
// opens it) against `places` at `now` (seconds since the epoch), and on a
// seal that holds evaluates `requirement` on its identifier and team.
SealVerdict judgeSeal(int code, const std::optional<Requirement>& requirement, const SealPlaces& places,
                      std::int64_t now);

// The peer check's use of judgeSeal at the wall clock's time: the verdict of
// a seal that holds, or nothing for the full check to decide. A seal that is
// there but not honoured is told to the notice sink, once per process for
// each seal file.
std::optional<std::expected<void, Failure>> checkSealed(int code, const std::optional<Requirement>& requirement,
                                                        const SealPlaces& places);

// Where checkSealed tells of seals it does not honour: a program's log.
// Set once at start, before any thread checks a peer; without one nothing
// is said.
void setSealNotices(std::function<void(std::string_view line)> notices);

// The log line for a seal not honoured.
std::string sealNotHonouredLine(const std::string& sealPath, const std::string& reason);

// Why the open file `fd` may not be sealed, or its seal not be honoured,
// whatever its signature: it is not root's, someone besides root may write
// it, or it lies on a file system mounted nosuid. A user may mount such a
// file system (removable media, FUSE) with files of any owner, inode and
// change time, even under the device number a sealed file's had.
std::optional<std::string> unsealable(int fd, const struct stat& status);

// The seal files in `folder`, with their contents (nothing for a file that
// is not a seal), sorted by name.
struct SealFile {
  std::string name;
  std::optional<Seal> seal;
};
[[nodiscard]] std::expected<std::vector<SealFile>, SystemError> listSeals(const std::string& folder);

// Writes `seal` into `folder` (made with mode 0755 when missing) under its
// name, beside and renamed into place, with mode 0644, and removes the
// other seals that name the same path.
[[nodiscard]] std::expected<std::string, SystemError> writeSeal(const std::string& folder, const Seal& seal);

// The services' part (libcrypto; not in the on-demand form): checks the
// file at `path` in full against the trust store at `trustStorePath` and,
// when it passes, writes its seal into `folder`. Refuses a file that is not
// root's or that group or others may write, and one that changes while it
// is checked. The seal file's path, or why the file was not sealed.
[[nodiscard]] std::expected<std::string, std::string> sealExecutable(const std::string& path,
                                                                     const std::string& trustStorePath,
                                                                     const std::string& folder);

// Removes every seal in `folder` for the file now at `path` or recorded
// under that path; the names removed.
[[nodiscard]] std::expected<std::vector<std::string>, SystemError> removeSeals(const std::string& folder,
                                                                               const std::string& path);

}  // namespace velmora::platform::CodeSigning
