// The on-demand form of the code-signing services (see CodeSigningModule.h):
// TrustStore::load and checkValidity forward to the module, loaded the first
// time either is called. A module that cannot be loaded fails both as an
// unreadable trust store would: no signature is ever taken as valid for it.
#include <dlfcn.h>
#include <fcntl.h>

#include <string>

#include "platform/codesigning/CodeSigningModule.h"
#include "platform/system/SystemCall.h"
#include "platform/system/ThisProgram.h"

namespace velmora::platform {
namespace {

using CodeSigning::Failure;

// The module's file, opened once; set before any thread starts, or inside
// the one-time load.
struct ModuleFile {
  bool opened = false;
  UniqueFd fd;
  std::string failure;
};

ModuleFile& moduleFile() {
  static auto* file = new ModuleFile();
  return *file;
}

std::expected<const CodeSigningModule::EntryPoints*, std::string> load() {
  ModuleFile& file = moduleFile();
  if (!file.opened) CodeSigningModule::openBesideThisProgram();
  if (!file.fd) return std::unexpected(file.failure);
  // The descriptor's own name: the file as it was opened, even after the
  // path has been given to another file or removed.
  const std::string path = "/proc/self/fd/" + std::to_string(file.fd.get());
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected("code-signing module: " + std::string(::dlerror()));
  const auto entry =
      reinterpret_cast<CodeSigningModule::EntryPointsFunction>(::dlsym(module, CodeSigningModule::entryPointsSymbol));
  if (entry == nullptr) return std::unexpected("code-signing module: " + std::string(::dlerror()));
  return entry();
}

// Loaded at most once per process, by whichever thread first needs it.
std::expected<const CodeSigningModule::EntryPoints*, Failure> entryPoints() {
  static const auto loaded = load();
  if (!loaded) return std::unexpected(Failure{Failure::Kind::unreadable, loaded.error()});
  return *loaded;
}

}  // namespace

void CodeSigningModule::openBesideThisProgram() {
  ModuleFile& file = moduleFile();
  file.opened = true;
  const auto& self = thisProgramPath();
  if (!self) {
    file.failure = "code-signing module: cannot find this program: " + self.error().message();
    return;
  }
  const std::string path = (self->parent_path() / fileName).string();
  auto opened = System::open(path, O_RDONLY | O_CLOEXEC);
  if (!opened) {
    file.failure = systemErrorText(path, opened.error().errorNumber);
    return;
  }
  file.fd = std::move(*opened);
}

namespace CodeSigning {

std::expected<TrustStore, Failure> TrustStore::load(const std::string& path) {
  const auto module = entryPoints();
  if (!module) return std::unexpected(module.error());
  return (*module)->loadTrustStore(path);
}

std::expected<void, Failure> checkValidity(int code, const TrustStore& anchors,
                                           const std::optional<Requirement>& requirement, ValidityCache* cache) {
  const auto module = entryPoints();
  if (!module) return std::unexpected(module.error());
  return (*module)->checkValidity(code, anchors, requirement, cache);
}

}  // namespace CodeSigning
}  // namespace velmora::platform
