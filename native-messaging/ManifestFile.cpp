#include "native-messaging/ManifestFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VelmoraWire/JsonReader.h"
#include "VelmoraWire/Paths.h"
#include "native-messaging/HostManifest.h"
#include "platform/SystemCall.h"
#include "platform/UniqueFd.h"

namespace velmora::ManifestFile {
namespace {

using nlohmann::json;
using platform::retryOnInterrupt;
using platform::UniqueFd;

constexpr mode_t manifestMode = 0644;

std::string failure(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

std::unexpected<Failure> failed(std::string text) {
  return std::unexpected(Failure{false, false, std::move(text)});
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<void, Failure> writeAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, text.data(), text.size()); });
    if (written < 0) return failed(failure("cannot write", path, errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Nothing when the file at `path` may be replaced or removed by us: it is
// absent, a manifest of ours, or broken and `replace` allows that. `action`
// is the verb for the refusal. `present` tells whether there is a file.
std::optional<Failure> whyNotOurs(const std::string& path, std::string_view action, Replace replace, bool& present) {
  const auto existing = read(path);
  present = !existing || existing->has_value();
  struct stat status {};
  const bool regular = ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  std::optional<std::string> brokenBecause;
  if (!existing && regular) brokenBecause = existing.error();
  if (existing && *existing && !(*existing)->is_object()) brokenBecause = "it is not a JSON object";
  if (brokenBecause) {
    if (replace == Replace::oursOrBroken) return std::nullopt;
    return Failure{true, true, path + " is broken: " + *brokenBecause};
  }
  if (!existing) return Failure{true, false, path + " is not ours to " + std::string(action) + ": " + existing.error()};
  if (*existing && !HostManifest::isOurs(**existing)) {
    const std::string program = HostManifest::programPath(**existing);
    return Failure{true, false,
                   path + " belongs to another program" + (program.empty() ? "" : " (it starts " + program + ")")};
  }
  return std::nullopt;
}

std::expected<std::optional<json>, std::string> readFile(const std::string& path, bool followLinks) {
  struct stat status {};
  if ((followLinks ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
    if (errno == ENOENT && !followLinks) return std::nullopt;
    if (errno == ENOENT) {
      // A link that leads nowhere is something a browser trips over, not nothing.
      if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
      return std::unexpected("it is a symbolic link to nothing");
    }
    return std::unexpected(failure("cannot inspect", path, errno));
  }
  if (S_ISLNK(status.st_mode)) return std::unexpected("it is a symbolic link");
  if (!S_ISREG(status.st_mode)) return std::unexpected("it is not a regular file");
  if (static_cast<std::size_t>(status.st_size) > maxManifestBytes) {
    return std::unexpected("it is larger than " + std::to_string(maxManifestBytes) + " bytes");
  }
  const UniqueFd fd(
      retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)); }));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(failure("cannot open", path, errno));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t count = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (count < 0) return std::unexpected(failure("cannot read", path, errno));
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
    if (bytes.size() > maxManifestBytes) {
      return std::unexpected("it is larger than " + std::to_string(maxManifestBytes) + " bytes");
    }
  }
  auto manifest = readJson(bytes);
  if (!manifest) return std::unexpected("it is not JSON");
  return manifest;
}

}  // namespace

std::expected<std::optional<json>, std::string> read(const std::string& path) {
  return readFile(path, false);
}

std::expected<std::optional<json>, std::string> readFollowingLinks(const std::string& path) {
  return readFile(path, true);
}

std::expected<void, Failure> write(const std::string& path, std::string_view text, Replace replace) {
  bool present = false;
  if (auto reason = whyNotOurs(path, "replace", replace, present)) return std::unexpected(std::move(*reason));

  const std::string directory = parentDirectory(path);
  // A hidden name: nothing looks it up, and a leftover is easy to tell apart.
  std::string temporary = appendPath(directory, "." + lastComponent(path) + ".XXXXXX");
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return failed(failure("cannot create a file in", directory, errno));

  std::expected<void, Failure> result;
  if (::fchmod(fd.get(), manifestMode) != 0) result = failed(failure("cannot set the mode of", temporary, errno));
  if (result) result = writeAll(fd.get(), text, temporary);
  if (result && ::fsync(fd.get()) != 0) result = failed(failure("cannot flush", temporary, errno));
  // close() is where some file systems report a failed write.
  if (result && ::close(fd.release()) != 0) result = failed(failure("cannot write", temporary, errno));
  if (result && ::rename(temporary.c_str(), path.c_str()) != 0) {
    result = failed(failure("cannot rename a file to", path, errno));
  }
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  // The rename itself lasts once the directory is on disk.
  if (const UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directoryFd) {
    ::fsync(directoryFd.get());
  }
  return {};
}

std::expected<Removal, Failure> remove(const std::string& path, Replace replace) {
  bool present = false;
  if (auto reason = whyNotOurs(path, "remove", replace, present)) return std::unexpected(std::move(*reason));
  if (!present) return Removal::absent;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Removal::absent;
    return failed(failure("cannot remove", path, errno));
  }
  return Removal::removed;
}

std::optional<std::string> programProblem(std::string_view path, std::string_view root) {
  const std::string file = root.empty() ? std::string(path) : appendPath(root, path);
  struct stat status {};
  // Followed like the browser follows it.
  if (::stat(file.c_str(), &status) != 0) return failure("cannot start", file, errno);
  if (!S_ISREG(status.st_mode)) return file + " is not a regular file";
  if (::access(file.c_str(), X_OK) != 0) return file + " is not executable";
  return std::nullopt;
}

}  // namespace velmora::ManifestFile
