#pragma once

#include <expected>
#include <optional>
#include <string>

// The application's executable as its desktop entry names it: what is
// sealed for it, and what a diagnosis checks. Read with GIO, which
// velmora-open starts the entry with. Functions of their arguments and the
// file system; any thread may call them.
namespace velmora::platform::ApplicationEntry {

// The file of the desktop entry `desktopID` (such as "app.velmora.mac.desktop")
// as GIO finds it for this user: in the user's data folder first, then the
// system's. Nothing when there is none.
std::optional<std::string> find(const std::string& desktopID);

// The program the desktop entry in `entryFile` starts: its Exec line's first
// word, unquoted, looked up on PATH when it names no folder.
[[nodiscard]] std::expected<std::string, std::string> executable(const std::string& entryFile);

}  // namespace velmora::platform::ApplicationEntry
