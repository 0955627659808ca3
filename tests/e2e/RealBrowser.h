#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/testing/ChildProcess.h"

// What the tests that run a real browser share: finding the browser,
// giving it an environment of its own, and stopping whatever it leaves
// running.
namespace velmora::testing::real_browser {

// What the stub logs for each envelope it receives, and the kind of the
// report a test extension sends it when it is done.
inline const std::string stubLogPrefix = "[velmora-stub-app] ";
inline const std::string stubIncoming = stubLogPrefix + "<- ";
inline constexpr std::string_view reportKind = "e2e.report";

// Single quotes for sh.
std::string shellQuoted(std::string_view text);

// Whether `path` is an executable regular file.
bool isExecutable(const std::string& path);

// `name` in each directory of $PATH, in order.
std::vector<std::string> onPath(std::string_view name);

// The browser to run: the program $`variable` names when it is set (or
// nothing when that is not executable), else the first executable of
// `paths` and of `names` looked up on PATH.
std::optional<std::string> findBrowser(const char* variable, const std::vector<std::string>& paths,
                                       const std::vector<std::string>& names);

// This process's environment for a browser with a home and temporary
// directory of its own and no display, session bus or variables of ours
// ("VELMORA_…", "XDG_…"), followed by `extra` ("NAME=value" entries).
std::vector<std::string> browserEnvironment(const std::string& home, const std::string& temporary,
                                            std::vector<std::string> extra);

// velmora-stub-app (at `program`) listening on `socketPath`, with
// `arguments` besides, once it says so; or what it said instead.
std::expected<ChildProcess, std::string> startStub(const std::string& program, const std::string& socketPath,
                                                   std::vector<std::string> arguments = {});

// Asks the browser to end and kills it when it has not within `timeout`;
// reaped either way.
void stop(ChildProcess& browser, std::chrono::milliseconds timeout);

// The processes whose parent is this one.
std::vector<pid_t> childProcesses();

// The processes (other than this one) whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text);

// The processes whose environment holds the entry `entry` ("NAME=value"),
// and, when `name` is given, whose command name is `name`.
std::vector<pid_t> processesWithEnvironment(const std::string& entry, std::string_view name = {});

// Stops what a browser left behind within `timeout`: the children of this
// process (a browser's helpers re-parent to it as the subreaper) are killed
// and reaped by their pid, then every other process `strays` finds is
// killed. `keep` (the stub applications) are left alone. True when nothing
// is left.
bool stopLeftovers(std::chrono::milliseconds timeout, const std::vector<pid_t>& keep,
                   const std::function<std::vector<pid_t>()>& strays);

// The tear-down of a test whose browser hands `marker` ("NAME=value") to
// everything it starts: what the browser left behind is stopped as
// stopLeftovers stops it, the stub aside, then the stub (when there is one),
// each within `timeout`. True when no marked process is left.
bool stopMarkedRun(std::chrono::milliseconds timeout, const std::string& marker, std::optional<ChildProcess>& stub);

// The report a test extension sent (reportKind), when `line`, one of the
// stub's log lines, shows the stub receiving it.
std::optional<nlohmann::json> reportIn(std::string_view line);

// The body of a PEM file: the base64 text between its header and footer.
std::string pemBody(const std::string& pem);

// The identifier Chromium gives an extension whose manifest "key" is
// `base64Key`; empty when the key does not decode.
std::string extensionIDForKey(const std::string& base64Key);

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part);

// The Firefox test extension (background.js from `sources`) for `hostName`
// under `addonID`, in the role `role` with its log mark and long text, made
// in `folder` and packed as `xpi`; the reason when that failed.
std::expected<void, std::string> packFirefoxExtension(const std::string& sources, const std::string& folder,
                                                      const std::string& xpi, std::string_view hostName,
                                                      std::string_view addonID, std::string_view role,
                                                      std::string_view mark, const std::string& bigText);

// The preferences of a Firefox test profile: unsigned extensions in the
// profile load without a prompt, the console goes to stdout, and nothing
// goes beyond this machine.
void writeFirefoxPreferences(const std::string& profile);

// The Chromium test extension (background.js and the key from `sources`)
// for `hostName`, written into `folder`; its identifier, which the key
// fixes.
std::string writeChromiumExtension(const std::string& sources, const std::string& folder, std::string_view hostName);

// Chromium's arguments for a headless run with the profile
// `userDataDirectory` and the unpacked extension `extension`: no sandbox of
// its own, its log and the extension's console on stderr, and no traffic
// beyond this machine.
std::vector<std::string> headlessChromiumArguments(const std::string& userDataDirectory, const std::string& extension);

}  // namespace velmora::testing::real_browser
