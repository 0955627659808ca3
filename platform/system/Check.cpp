#include "platform/system/Check.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velmora::platform {

void checkFailed(std::string_view promise, std::source_location where) {
  std::string line = "check failed at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += promise;
  line += '\n';
  // One write, so the line is not interleaved with another thread's output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace velmora::platform
