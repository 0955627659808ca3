#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Host manifests on disk: read, written atomically, removed, and the program
// they name checked. Only files whose manifest isOurs() (and, when asked,
// broken files) are ever replaced or removed. Safe to call from any thread;
// concurrent writers of one path each leave a complete file behind.
namespace velmora::ManifestFile {

// Larger files are no manifests of ours and are not read.
inline constexpr std::size_t maxManifestBytes = 1024 * 1024;

// Why a file was not written or removed.
struct Failure {
  // True when a file that is not ours is in the way: it is left as it is.
  bool notOurs = false;
  // True when that file is no manifest at all: a regular file that does not
  // read as a JSON object. A browser fails on it, and nobody can tell whose
  // it was; Replace::oursOrBroken replaces or removes it.
  bool broken = false;
  std::string reason;

  std::string description() const { return reason; }
};

// Which files under a manifest's name may be replaced or removed.
enum class Replace { oursOnly, oursOrBroken };

// Why there is something at a manifest's path that is no manifest.
struct ReadFailure {
  enum class Kind {
    notJSON,     // a regular file whose bytes are not JSON
    unreadable,  // anything else: a link, not a regular file, too large, an error
  };
  Kind kind = Kind::unreadable;
  std::string reason;
};

// The manifest at `path`; nothing when there is no file there; why not
// when there is something that cannot be read as JSON (a symbolic link or
// anything but a regular file counts as unreadable: we never follow one).
[[nodiscard]] std::expected<std::optional<nlohmann::json>, ReadFailure> read(const std::string& path);

// read(), but following a symbolic link as a browser does.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, ReadFailure> readFollowingLinks(const std::string& path);

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so a browser reads either the old file or the new one, never
// a part. Mode 0644: browsers running as any user read system manifests.
// Refuses when `path` holds a file that `replace` does not allow.
[[nodiscard]] std::expected<void, Failure> write(const std::string& path, std::string_view text,
                                                 Replace replace = Replace::oursOnly);

enum class Removal { removed, absent };

// Removes the manifest at `path` if it is ours (or broken, as `replace`
// allows). Refuses when the file there is anything else.
[[nodiscard]] std::expected<Removal, Failure> remove(const std::string& path, Replace replace = Replace::oursOnly);

// Why a browser could not start the program at `path` (looked up under
// `root`, where a staged tree lies): missing, not a regular file, or not
// executable. Nothing when it can be started.
[[nodiscard]] std::optional<std::string> programProblem(std::string_view path, std::string_view root = {});

}  // namespace velmora::ManifestFile
