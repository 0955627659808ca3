// The stub's configuration file: any contents are read into a JSON object or
// refused with one line, and an accepted configuration can be pushed as a
// valid envelope.
#include "VelmoraWire/envelope/Envelope.h"
#include "core/stub/StubApp.h"
#include "fuzz/Invariant.h"
#include "fuzz/ScratchFile.h"
#include "tools/velmora-stub-app/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static fuzz::ScratchFile file("config.json");
  const std::string& path = file.write(std::string_view(reinterpret_cast<const char*>(data), size));
  const char* const arguments[] = {"--config", path.c_str()};
  const auto commandLine = parseCommandLine(arguments);
  if (!commandLine) {
    fuzz::require(commandLine.error().find('\n') == std::string::npos, "a refusal is one line");
    return 0;
  }
  fuzz::require(commandLine->options.config.is_object(), "an accepted configuration is an object");
  const auto stub = StubApp::make(commandLine->options);
  fuzz::require(Envelope::validate(paddedBytes(stub->configPush("s-1"))).has_value(),
                "the configuration pushes as a valid envelope");
  return 0;
}
