// The host-manifest reader: any file under a manifest's name is read or
// refused without harm, and whatever it reads can be checked, judged ours
// or not, and written out again as the same manifest.
#include "VelmoraWire/envelope/JsonReader.h"
#include "fuzz/Invariant.h"
#include "fuzz/ScratchFile.h"
#include "native-messaging/HostManifest.h"
#include "native-messaging/ManifestFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static fuzz::ScratchFile file("com.velmora.bridge.json");
  const auto manifest = ManifestFile::read(file.write(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (!manifest) return 0;
  fuzz::require(manifest->has_value(), "a file that is there is read or refused");
  const nlohmann::json& value = **manifest;

  const std::string_view extensions[] = {"kfbmhcjpaeodlgniebhafkcmpojdgiln"};
  const auto problems = HostManifest::problems(value, "com.velmora.bridge", extensions);
  for (const std::string& problem : problems) fuzz::require(!problem.empty(), "a problem is said in words");
  const bool ours = HostManifest::isOurs(value);
  // Ours is judged by name and description alone, whatever program (if any)
  // the file names: a wrapper script, or a file damaged after we wrote it.
  if (ours) {
    fuzz::require(value.is_object() && value.value("description", nlohmann::json()) == HostManifest::description(),
                  "a manifest of ours carries our description");
  }

  // What diagnose and install write back must read as the same manifest.
  const auto again = readJson(HostManifest::text(value));
  fuzz::require(again.has_value() && *again == value, "a manifest read back after writing is the same");
  return 0;
}
