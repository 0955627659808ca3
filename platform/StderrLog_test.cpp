#include "platform/StderrLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/UniqueFd.h"

namespace velmora::platform {
namespace {

// Points stderr at a pipe for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    reader_.reset(ends[0]);
    saved_.reset(::dup(STDERR_FILENO));
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }

  std::string read() {
    char buffer[4096];
    const ssize_t count = ::read(reader_.get(), buffer, sizeof buffer);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }

 private:
  UniqueFd reader_;
  UniqueFd saved_;
};

TEST(StderrLogTest, EveryEventStaysOnOneLine) {
  CapturedStderr captured;
  StderrLog::writeNow("[t] ", "id \"a\nb\"\r\t\x01\x7f end");
  EXPECT_EQ(captured.read(), "[t] id \"a\\nb\"\\r\\t\\x01\\x7f end\n");
}

}  // namespace
}  // namespace velmora::platform
