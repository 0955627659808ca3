#pragma once

#include <expected>
#include <string>
#include <string_view>

// Paths below a staging root, looked up the way a program chrooted into that
// root would look them up, so that nothing an install writes or removes
// below the root lands outside it. Functions of their arguments and the file
// system; callable from any thread.
namespace velmora::RootedPath {

// Where `path` (absolute, as seen inside `root`) lies on this system: every
// symbolic link on the way is followed inside `root` (an absolute target
// starts again at `root`, ".." stops at it), and the components that do not
// exist yet are taken as written. The result names no link but possibly the
// last component's own, when that does not exist. An empty `root` is the
// running system: `path` as it is. Fails with a one-line reason when a
// component cannot be inspected or the links go round.
[[nodiscard]] std::expected<std::string, std::string> resolve(std::string_view root, std::string_view path);

}  // namespace velmora::RootedPath
