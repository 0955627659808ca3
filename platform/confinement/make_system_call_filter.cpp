// Writes the hosts' seccomp programs, made with libseccomp, as C++ source:
//
//   make_system_call_filter OUTPUT.cpp
//
// Run when the project is built; exit status 1 when a program cannot be made.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "platform/confinement/SystemCallFilterCompiler.h"

namespace {

using velmora::platform::SystemCallFilter::Options;

bool writeProgram(std::ofstream& out, std::string_view name, const Options& options) {
  const auto program = velmora::platform::SystemCallFilter::compile(options);
  if (!program) {
    std::fprintf(stderr, "make_system_call_filter: %s\n", program.error().c_str());
    return false;
  }
  out << "constexpr sock_filter " << name << "[] = {\n";
  for (const sock_filter& step : *program) {
    out << "    {0x" << std::hex << step.code << ", " << std::dec << static_cast<unsigned>(step.jt) << ", "
        << static_cast<unsigned>(step.jf) << ", 0x" << std::hex << step.k << std::dec << "},\n";
  }
  out << "};\n\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_system_call_filter OUTPUT.cpp\n");
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "// Made by make_system_call_filter when the project was built: do not edit.\n"
         "#include \"platform/confinement/SystemCallFilter.h\"\n\n"
         "namespace velmora::platform::SystemCallFilter {\n"
         "namespace {\n\n";
  if (!writeProgram(out, "hostProgram", {}) || !writeProgram(out, "hostProgramWithExec", {.allowExec = true})) {
    return 1;
  }
  out << "}  // namespace\n\n"
         "std::span<const sock_filter> program(const Options& options) {\n"
         "  if (options.allowExec) return hostProgramWithExec;\n"
         "  return hostProgram;\n"
         "}\n\n"
         "}  // namespace velmora::platform::SystemCallFilter\n";
  out.close();
  return out ? 0 : 1;
}
