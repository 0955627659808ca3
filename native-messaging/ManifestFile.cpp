#include "native-messaging/ManifestFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "VelmoraWire/envelope/JsonReader.h"
#include "VelmoraWire/socket/Paths.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/RootedPath.h"
#include "platform/system/Files.h"
#include "platform/system/Propagate.h"
#include "platform/system/SystemCall.h"

namespace velmora::ManifestFile {
namespace {

using nlohmann::json;
namespace System = platform::System;

constexpr mode_t manifestMode = 0644;

std::string failure(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + platform::systemErrorText(path, error);
}

std::unexpected<Failure> failed(std::string text) {
  return std::unexpected(Failure{false, false, std::move(text)});
}

std::unexpected<ReadFailure> unreadable(std::string reason) {
  return std::unexpected(ReadFailure{ReadFailure::Kind::unreadable, std::move(reason)});
}

// The refusal's text for the step of replacing `path` (through `temporary`) that failed.
std::string writeFailure(const platform::SystemError& error, const std::string& path, const std::string& temporary) {
  const int number = error.errorNumber;
  if (error.operation == "fchmod") return failure("cannot set the mode of", temporary, number);
  if (error.operation == "fsync") return failure("cannot flush", temporary, number);
  if (error.operation == "rename") return failure("cannot rename a file to", path, number);
  return failure("cannot write", temporary, number);  // write() or close(), where some file systems report it
}

// Whether there is a file at `path` that we may replace or remove: it is
// absent, a manifest of ours, or broken and `replace` allows that. The
// refusal when it is anything else; `action` is its verb.
std::expected<bool, Failure> presentAndOurs(const std::string& path, std::string_view action, Replace replace) {
  const auto existing = read(path);
  const bool present = !existing || existing->has_value();
  const auto status = System::lstat(path);
  const bool regular = status && S_ISREG(status->st_mode);
  std::optional<std::string> brokenBecause;
  if (!existing && regular) brokenBecause = existing.error().reason;
  if (existing && *existing && !(*existing)->is_object()) brokenBecause = "it is not a JSON object";
  if (brokenBecause) {
    if (replace == Replace::oursOrBroken) return present;
    return std::unexpected(Failure{true, true, path + " is broken: " + *brokenBecause});
  }
  if (!existing) {
    return std::unexpected(
        Failure{true, false, path + " is not ours to " + std::string(action) + ": " + existing.error().reason});
  }
  if (*existing && !HostManifest::isOurs(**existing)) {
    const std::string program = HostManifest::programPath(**existing);
    return std::unexpected(Failure{
        true, false, path + " belongs to another program" + (program.empty() ? "" : " (it starts " + program + ")")});
  }
  return present;
}

std::expected<std::optional<json>, ReadFailure> readFile(const std::string& path, bool followLinks) {
  const auto status = followLinks ? System::stat(path) : System::lstat(path);
  if (!status) {
    const int error = status.error().errorNumber;
    if (error == ENOENT && !followLinks) return std::nullopt;
    if (error == ENOENT) {
      // A link that leads nowhere is something a browser trips over, not nothing.
      if (!System::lstat(path)) return std::nullopt;
      return unreadable("it is a symbolic link to nothing");
    }
    return unreadable(failure("cannot inspect", path, error));
  }
  if (S_ISLNK(status->st_mode)) return unreadable("it is a symbolic link");
  if (!S_ISREG(status->st_mode)) return unreadable("it is not a regular file");
  const std::string tooLarge = "it is larger than " + std::to_string(maxManifestBytes) + " bytes";
  if (static_cast<std::size_t>(status->st_size) > maxManifestBytes) return unreadable(tooLarge);
  const auto bytes = platform::Files::read(
      path, maxManifestBytes, followLinks ? platform::Files::Links::follow : platform::Files::Links::refuse);
  if (!bytes) {
    using Kind = platform::Files::ReadFailure::Kind;
    const auto& why = bytes.error();
    if (why.kind == Kind::tooLarge) return unreadable(tooLarge);
    if (why.kind == Kind::notRegular) return unreadable("it is not a regular file");
    if (why.error.operation != "open") return unreadable(failure("cannot read", path, why.error.errorNumber));
    if (why.error.errorNumber == ENOENT) return std::nullopt;
    return unreadable(failure("cannot open", path, why.error.errorNumber));
  }
  auto manifest = readJson(*bytes);
  if (!manifest) return std::unexpected(ReadFailure{ReadFailure::Kind::notJSON, "it is not JSON"});
  return manifest;
}

}  // namespace

std::expected<std::optional<json>, ReadFailure> read(const std::string& path) {
  return readFile(path, false);
}

std::expected<std::optional<json>, ReadFailure> readFollowingLinks(const std::string& path) {
  return readFile(path, true);
}

std::expected<void, Failure> write(const std::string& path, std::string_view text, Replace replace) {
  VELMORA_RETURN_IF_ERROR(presentAndOurs(path, "replace", replace));

  const std::filesystem::path target(path);
  std::string directory = target.parent_path();
  if (directory.empty()) directory = ".";
  // A hidden name: nothing looks it up, and a leftover is easy to tell apart.
  auto file =
      platform::Files::AtomicFile::create(path, appendPath(directory, "." + target.filename().string() + ".XXXXXX"));
  if (!file) return failed(failure("cannot create a file in", directory, file.error().errorNumber));
  auto result = platform::System::writeAll(file->fd(), text);
  if (result) result = file->commit(manifestMode);
  if (!result) return failed(writeFailure(result.error(), path, file->temporaryPath()));
  return {};
}

std::expected<Removal, Failure> remove(const std::string& path, Replace replace) {
  VELMORA_ASSIGN_OR_RETURN(const bool present, presentAndOurs(path, "remove", replace));
  if (!present) return Removal::absent;
  if (const auto removed = System::unlink(path); !removed) {
    if (removed.error().errorNumber == ENOENT) return Removal::absent;
    return failed(failure("cannot remove", path, removed.error().errorNumber));
  }
  return Removal::removed;
}

std::optional<std::string> programProblem(std::string_view path, std::string_view root) {
  // Followed like the browser follows it; below a root as inside a chroot.
  const auto resolved = RootedPath::resolve(root, path);
  if (!resolved) return resolved.error();
  const std::string& file = *resolved;
  const auto status = System::stat(file);
  if (!status) return failure("cannot start", file, status.error().errorNumber);
  if (!S_ISREG(status->st_mode)) return file + " is not a regular file";
  if (::access(file.c_str(), X_OK) != 0) return file + " is not executable";
  return std::nullopt;
}

}  // namespace velmora::ManifestFile
