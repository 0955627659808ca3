#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "native-messaging/ListenerCheck.h"

// Does what the browser does when the extension connects: starts the
// installed velmora-bridge as the browser starts it, sends a
// session.hello and waits for the welcome. When none comes back it finds out
// why, from the bridge's reply and log and from a look at the application's
// socket, and says so in plain words.
namespace velmora::BridgeCheck {

struct Settings {
  std::string bridge;  // the program a manifest names
  // What the browser names the extension by: "chrome-extension://<id>/",
  // or a Firefox-family browser's add-on id.
  std::string caller;
  // The manifest's path, which a Firefox-family browser passes before the
  // add-on id; empty for a Chromium-family browser, which passes the origin
  // alone.
  std::string manifest;
  // The program and its first arguments that start the bridge, the host's
  // own arguments following (a Flatpak browser's "flatpak run
  // --command=SCRIPT APP-ID"); empty: `bridge` itself is started.
  std::vector<std::string> launcher;
  std::string socketPath;  // where the bridge looks for the application
  bool launches = true;    // whether the bridge starts the application
  ListenerCheck::Expectation expectation;
  // The bridge may spend five seconds starting the application.
  std::chrono::milliseconds replyTimeout{10000};
};

struct Result {
  bool welcomed = false;
  // What happened, then the bridge's own log, one line each.
  std::string text;
};

Result run(const Settings& settings);

}  // namespace velmora::BridgeCheck
