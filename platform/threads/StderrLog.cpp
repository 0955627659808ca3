#include "platform/threads/StderrLog.h"

#include <unistd.h>
#include <utf8proc.h>

#include <thread>
#include <utility>
#include <vector>

#include "platform/system/Files.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DetachedThread.h"

namespace velmora::platform {
namespace {

constexpr std::string_view droppedLinesNote = " log lines dropped: standard error is not keeping up";

// The length of the well-formed UTF-8 sequence that starts `text` (which
// starts with a byte of 0x80 or above); 0 when it is none.
std::size_t utf8SequenceLength(std::string_view text) {
  utf8proc_int32_t codePoint = 0;
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                   static_cast<utf8proc_ssize_t>(text.size()), &codePoint);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::string fullLine(std::string_view prefix, std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(prefix.size() + line.size() + 1);
  text.append(prefix);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A peer's bytes (an origin, a path) need not be UTF-8; the log is.
      if (const std::size_t length = utf8SequenceLength(line.substr(i)); length > 0) {
        text.append(line.substr(i, length));
        i += length - 1;
        continue;
      }
    }
    if (byte >= 0x20 && byte != 0x7F && byte < 0x80) {
      text.push_back(c);
    } else if (c == '\n') {
      text.append("\\n");
    } else if (c == '\r') {
      text.append("\\r");
    } else if (c == '\t') {
      text.append("\\t");
    } else {
      text.append("\\x").push_back(hex[byte >> 4]);
      text.push_back(hex[byte & 0xF]);
    }
  }
  text.push_back('\n');
  return text;
}

// Writes all of `text` to standard error, waiting for it when it was left
// non-blocking; gives up on the first other failure (nobody is left to tell).
void writeToStandardError(std::string_view text) {
  (void)System::writeAll(STDERR_FILENO, text);
}

}  // namespace

std::shared_ptr<StderrLog> StderrLog::start(std::string_view prefix) {
  std::shared_ptr<StderrLog> log(new StderrLog(prefix));
  if (!startDetachedThread([log] { log->run(); })) return nullptr;
  return log;
}

void StderrLog::writeNow(std::string_view prefix, std::string_view line) {
  writeToStandardError(fullLine(prefix, line));
}

void StderrLog::write(std::string_view line) {
  std::string text = fullLine(prefix, line);
  {
    const MutexLock hold(queueLock);
    if (!queue.empty() && queuedBytes + text.size() > maxQueuedBytes) {
      ++droppedLines;
      return;
    }
    queuedBytes += text.size();
    queue.push_back(std::move(text));
  }
  queueChanged.notifyAll();
}

bool StderrLog::flush(std::chrono::milliseconds timeout) {
  const MutexLock hold(queueLock);
  return Clock::steady()->waitFor(queueChanged, queueLock, timeout,
                                  [this]() REQUIRES(queueLock) { return queue.empty() && !writing; });
}

void StderrLog::run() {
  for (;;) {
    std::deque<std::string> lines;
    std::uint64_t dropped = 0;
    {
      const MutexLock hold(queueLock);
      queueChanged.wait(queueLock, [this]() REQUIRES(queueLock) { return !queue.empty() || droppedLines > 0; });
      lines.swap(queue);
      queuedBytes = 0;
      dropped = std::exchange(droppedLines, 0);
      writing = true;
    }
    for (const std::string& line : lines) writeToStandardError(line);
    if (dropped > 0) writeToStandardError(fullLine(prefix, std::to_string(dropped) + std::string(droppedLinesNote)));
    {
      const MutexLock hold(queueLock);
      writing = false;
    }
    queueChanged.notifyAll();
  }
}

}  // namespace velmora::platform
