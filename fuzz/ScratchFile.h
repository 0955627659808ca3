#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/Invariant.h"

namespace velmora::fuzz {

// A regular file in a directory of this process's own, rewritten for each
// input, for the readers that take a path and refuse anything but a regular
// file. The directory is left behind when the fuzzer ends (it never returns
// from its loop); it lives under TMPDIR, which scripts/fuzz.sh points
// into its work folder.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) {
    const char* base = std::getenv("TMPDIR");
    std::string directory = std::string(base && *base ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
    require(::mkdtemp(directory.data()) != nullptr, "a scratch directory can be made");
    path_ = directory + "/" + std::string(name);
  }

  // Replaces the file's contents with `bytes` and returns its path.
  const std::string& write(std::string_view bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    require(out.good(), "the scratch file can be written");
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace velmora::fuzz
