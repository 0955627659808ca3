#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::platform {

// A handle on the system log for one subsystem and category, the way the
// desktop platform's unified log is used. On Linux each entry becomes one
// line on standard error: "[" + subsystem + ":" + category + "] " + message,
// at every level. All handles of a process share one queue and one writer
// thread (see StderrLog), so logging never waits for standard error and lines
// from different threads never mix; entries beyond the queue's bound are
// dropped.
//
// A plain value; any thread may log through it.
class SystemLog {
 public:
  SystemLog(std::string_view subsystem, std::string_view category);

  void info(std::string_view message) const { write(message); }
  void debug(std::string_view message) const { write(message); }

  // Waits until the entries logged so far are written, or `timeout` has
  // passed: for a program's last lines before it ends. True when written.
  static bool flush(std::chrono::milliseconds timeout);

 private:
  void write(std::string_view message) const;

  std::string prefix_;
};

}  // namespace velmora::platform
