#pragma once

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/system/SystemCall.h"

namespace velmora::testing {

// The whole of the file at `path`; empty when it cannot be read, also when a
// read fails half-way, as one of a process's /proc files does once the process
// has gone (an input stream would throw there).
inline std::string readFile(const std::string& path) {
  const auto file = platform::System::open(path, O_RDONLY | O_CLOEXEC);
  if (!file) return {};
  std::string text;
  char buffer[1 << 16];
  while (const auto count = platform::System::read(file->get(), buffer)) {
    if (*count == 0) return text;
    text.append(buffer, *count);
  }
  return {};
}

// Writes `text` to `path`, replacing what was there. Aborts on failure: a
// test cannot go on without its files.
inline void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// writeFile, with the folders above `path` made first.
inline void putFile(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeFile(path, text);
}

}  // namespace velmora::testing
