#include "platform/threads/StderrLog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "platform/system/UniqueFd.h"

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

  // Waits up to `timeout` for something to read.
  bool readable(std::chrono::milliseconds timeout) {
    pollfd ready{reader_.get(), POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
  }

  // Reads until what was read ends with `end`, or nothing comes for 5 s.
  std::string readThrough(std::string_view end) {
    std::string text;
    while (!text.ends_with(end) && readable(std::chrono::seconds(5))) text += read();
    return text;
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

TEST(StderrLogTest, BytesThatAreNotUTF8AreEscapedAndUTF8IsKept) {
  const struct {
    std::string_view name;
    std::string line;
    std::string written;
  } kCases[] = {
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a byte UTF-8 never has", "a\xFF!", "a\\xff!"},
      {"a continuation byte alone", "\x80", "\\x80"},
      {"a sequence cut short by the end", "ab\xE2\x82", "ab\\xe2\\x82"},
      {"a sequence cut short by ASCII", "\xC3(", "\\xc3("},
      {"an overlong form of \"/\"", "\xC0\xAF", "\\xc0\\xaf"},
      {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturedStderr captured;
    StderrLog::writeNow("[t] ", c.line);
    EXPECT_EQ(captured.read(), "[t] " + c.written + "\n");
  }
}

TEST(StderrLogTest, AStalledStandardErrorDropsLinesBeyondTheQueueAndCountsThem) {
  CapturedStderr captured;
  const auto log = StderrLog::start("[t] ");
  const std::string line(1 << 20, 'x');
  const std::size_t lineBytes = 4 + line.size() + 1;
  // The writer takes the first line and stalls in it: the pipe holds less.
  log->write(line);
  ASSERT_TRUE(captured.readable(std::chrono::seconds(5)));
  const std::size_t queued = StderrLog::maxQueuedBytes / lineBytes;
  constexpr std::size_t dropped = 5;
  for (std::size_t i = 0; i < queued + dropped; ++i) log->write(line);
  EXPECT_FALSE(log->flush(std::chrono::milliseconds(10)));

  const std::string note = "[t] 5 log lines dropped: standard error is not keeping up\n";
  const std::string text = captured.readThrough(note);
  ASSERT_TRUE(text.ends_with(note)) << text.size() << " bytes read";
  EXPECT_EQ(text.size(), (1 + queued) * lineBytes + note.size());
  EXPECT_TRUE(log->flush(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmora::platform
