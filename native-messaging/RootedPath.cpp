#include "native-messaging/RootedPath.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <ranges>
#include <system_error>
#include <vector>

#include "platform/system/SystemCall.h"

namespace velmora::RootedPath {
namespace {

namespace System = platform::System;

// The kernel gives up after as many links in one lookup (ELOOP).
constexpr int maxLinks = 40;

// Puts the components of `path` on `pending`, the first one last, where the
// lookup takes the next one from.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  for (const auto part : std::views::split(path, '/')) {
    if (!part.empty()) components.emplace_back(part.begin(), part.end());
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

}  // namespace

std::expected<std::string, std::string> resolve(std::string_view root, std::string_view path) {
  if (root.empty()) return std::string(path);
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  const std::string_view base = root == "/" ? std::string_view() : root;
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("cannot resolve " + std::string(path) + " below " + std::string(root) + ": " +
                           std::string(why));
  };

  std::vector<std::string> pending;
  pushComponents(path, pending);
  // Below the root, none of them a link (a missing one may follow a missing one).
  std::vector<std::string> resolved;
  const auto joined = [&] {
    std::string result(base);
    for (const std::string& component : resolved) result += "/" + component;
    return result.empty() ? std::string("/") : result;
  };
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      // The root's parent is the root, as in a chroot.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(component));
    const std::string candidate = joined();
    const auto status = System::lstat(candidate);
    if (!status) {
      // Not there (yet): an install creates it where it is written.
      if (status.error().errorNumber == ENOENT) continue;
      return refuse(platform::systemErrorText(candidate, status.error().errorNumber));
    }
    if (!S_ISLNK(status->st_mode)) continue;
    if (++links > maxLinks) return refuse("too many levels of symbolic links");
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(candidate, error).string();
    if (error) return refuse(candidate + ": " + error.message());
    resolved.pop_back();
    // An absolute target starts again at the root, as in a chroot.
    if (target.starts_with('/')) resolved.clear();
    pushComponents(target, pending);
  }
  return joined();
}

}  // namespace velmora::RootedPath
