#include "platform/standins/SystemLog.h"

#include <memory>

#include "platform/threads/StderrLog.h"

namespace velmora::platform {
namespace {

// The process's one writer, started on first use and never destroyed:
// threads may log while the process ends. Null when its thread could not be
// started; entries are dropped then, since logging must never block.
StderrLog* sharedWriter() {
  static std::shared_ptr<StderrLog>* const writer = new std::shared_ptr<StderrLog>(StderrLog::start({}));
  return writer->get();
}

}  // namespace

SystemLog::SystemLog(std::string_view subsystem, std::string_view category) {
  prefix_.append("[").append(subsystem).append(":").append(category).append("] ");
}

void SystemLog::write(std::string_view message) const {
  StderrLog* writer = sharedWriter();
  if (writer == nullptr) return;
  std::string line;
  line.reserve(prefix_.size() + message.size());
  line.append(prefix_).append(message);
  writer->write(line);
}

bool SystemLog::flush(std::chrono::milliseconds timeout) {
  StderrLog* writer = sharedWriter();
  return writer == nullptr || writer->flush(timeout);
}

}  // namespace velmora::platform
